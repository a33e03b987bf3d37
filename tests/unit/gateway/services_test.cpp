// The gateway's list of services: a key finds its record, a key is taken once, and the
// list's fixed room is never exceeded.
#include "gateway/services.h"

#include <gtest/gtest.h>

namespace {

const ServiceKey kFirst{"first"};
const ServiceKey kSecond{"second"};
const ServiceKey kSameName{"first"};  // another service: the key's address identifies it

TEST(ServiceList, KeysFindTheirRecordsAndAreTakenOnce) {
    ServiceList list{};
    int a = 0;
    int b = 0;
    int c = 0;
    EXPECT_EQ(services_find(&list, &kFirst), nullptr);
    EXPECT_EQ(services_add(&list, &kFirst, &a, nullptr), 0);
    EXPECT_EQ(services_add(&list, &kSecond, &b, nullptr), 0);
    EXPECT_EQ(services_add(&list, &kFirst, &c, nullptr), -1) << "a key is taken once";
    EXPECT_EQ(services_add(&list, nullptr, &c, nullptr), -1);
    EXPECT_EQ(services_add(&list, &kSameName, &c, nullptr), 0);
    EXPECT_EQ(services_find(&list, &kFirst), &a);
    EXPECT_EQ(services_find(&list, &kSecond), &b);
    EXPECT_EQ(services_find(&list, &kSameName), &c);
    EXPECT_EQ(list.count, 3);
}

TEST(ServiceList, AFullListRefusesMoreAndKeepsWhatItHas) {
    ServiceList list{};
    ServiceKey keys[kMaxServices + 1];
    int records[kMaxServices + 1];
    for (int i = 0; i <= kMaxServices; ++i) {
        keys[i] = ServiceKey{"service"};
        EXPECT_EQ(services_add(&list, &keys[i], &records[i], nullptr), i < kMaxServices ? 0 : -1);
    }
    EXPECT_EQ(list.count, kMaxServices);
    EXPECT_EQ(services_find(&list, &keys[kMaxServices]), nullptr);
    EXPECT_EQ(services_find(&list, &keys[kMaxServices - 1]), &records[kMaxServices - 1]);
}

}  // namespace
