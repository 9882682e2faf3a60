wux_fuzz(peers_file LIBS wux_peers)
