"""Tarvo's draft engine: writes JianyingPro draft folders from generation plans."""
