"""Part of velmora._core."""
