// A fresh directory for a test that works with real files: /tmp/<prefix>XXXXXX holds an
// empty "work" folder, which becomes the current directory (where the file service works),
// and room beside it for files outside the working directory. Everything goes afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

struct ScratchDir {
    std::filesystem::path root;  // holds the working directory and files outside it
    std::filesystem::path work;  // the current directory while the test runs
    std::filesystem::path saved;

    // False (with a test failure) when the directory cannot be made.
    bool enter(const char* prefix) {
        std::string pattern = "/tmp/" + std::string(prefix) + "XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make " << pattern;
            return false;
        }
        root = pattern;
        work = root / "work";
        std::filesystem::create_directory(work);
        saved = std::filesystem::current_path();
        std::filesystem::current_path(work);
        return true;
    }

    void leave() {
        if (root.empty()) return;
        std::filesystem::current_path(saved);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
