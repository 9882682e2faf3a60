wux_fuzz(rendezvous LIBS wux_rendezvous)
wux_fuzz(rvservice LIBS wux_server)
