"""The two sides of a topology: the gateway's namespace and the devices'. A leaf module, so
that every other module of the harness can name them without importing the topology."""

GATEWAY, DEVICE = "gw", "dev"
