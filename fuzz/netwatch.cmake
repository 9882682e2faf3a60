wux_fuzz(netlink LIBS wux_netwatch)
