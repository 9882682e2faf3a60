wux_fuzz(identity_file LIBS wux_identity)
