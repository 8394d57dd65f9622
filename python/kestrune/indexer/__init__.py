"""kestrune.indexer"""
