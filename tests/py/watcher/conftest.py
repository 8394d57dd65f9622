from arango_store_fixtures import arango_settings  # noqa: F401  (fixture)
from index_fixtures import index, index_env, repo_dir  # noqa: F401  (fixtures)
