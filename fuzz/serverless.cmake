wux_fuzz(serverless LIBS wux_identity)
