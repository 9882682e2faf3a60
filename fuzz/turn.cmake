wux_fuzz(turn LIBS wux_nat)
