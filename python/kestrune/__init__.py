"""kestrune: storage, search and change-tracking layer of the code-search engine."""
