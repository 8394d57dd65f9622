"""kestrune.search"""
