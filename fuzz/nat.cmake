wux_fuzz(stun LIBS wux_nat)
wux_fuzz(probe LIBS wux_nat)
