"""kestrune.git"""
