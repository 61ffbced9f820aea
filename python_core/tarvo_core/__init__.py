"""Tarvo's template tooling: the template runner, the template preview and the preset packer."""
