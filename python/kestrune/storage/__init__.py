"""kestrune.storage"""
