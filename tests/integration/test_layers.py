"""scripts/check-layers, run as `make test` runs it, on small trees made for each case: every use
against the direction is named with its file and line, and the uses the layers allow pass."""
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SOURCE_DIR

CHECK = SOURCE_DIR / "scripts" / "check-layers"

# What every case tree holds besides its own files: one header per layer, the folders all present.
BASE_TREE = {f"{layer}/{layer}Thing.hpp": "#pragma once\n"
             for layer in ("base", "http", "store", "chain", "analysis", "txformat", "api", "app")}

ALLOWED = {
    "app/main.cpp": "".join(f'#include "{layer}/{layer}Thing.hpp"\n'
                            for layer in ("api", "chain", "analysis", "txformat", "store", "http", "base")),
    "api/routes.cpp": '#include "analysis/analysisThing.hpp"\n#include "http/httpThing.hpp"\n'
                      '#include "txformat/txformatThing.hpp"\n#include "store/storeThing.hpp"\n'
                      '#include "base/baseThing.hpp"\n',
    "txformat/script.cpp": '#include "base/baseThing.hpp"\n',
    "entity/grouping.cpp": '#include "store/storeThing.hpp"\n#include "base/baseThing.hpp"\n',
    "chain/walk.cpp": '#include "store/storeThing.hpp"\n#include "base/baseThing.hpp"\n#include <bson/bson.h>\n',
    "analysis/tree.hpp": '#pragma once\n#include "store/storeThing.hpp"\n#include <vector>\n',
    "store/records.cpp": '#include "store/storeThing.hpp"\n#include "base/baseThing.hpp"\n',
    "http/router.cpp": '// #include "api/apiThing.hpp" in a comment is no include\n#include "base/baseThing.hpp"\n',
    "store/CMakeLists.txt": "add_library(chainflow_store STATIC records.cpp)\n"
                            "target_link_libraries(chainflow_store PUBLIC chainflow_base mongo::mongoc_shared)\n",
    "app/CMakeLists.txt": "target_link_libraries(chainflow_app PUBLIC chainflow_api chainflow_chain\n"
                          "  chainflow_analysis chainflow_store chainflow_http chainflow_base)\n"
                          "target_link_libraries(chainflow PRIVATE chainflow_app)\n",
}

AGAINST = [
    ("store calls into api", {"store/records.cpp": '#include "base/baseThing.hpp"\n#include "api/apiThing.hpp"\n'},
     ["src/store/records.cpp:2: includes api/apiThing.hpp, against the direction (store may use base)"]),
    ("chain uses analysis", {"chain/walk.cpp": '#include "analysis/analysisThing.hpp"\n'},
     ["src/chain/walk.cpp:1: includes analysis/analysisThing.hpp, against the direction (chain may use base, store)"]),
    ("analysis uses chain", {"analysis/tree.cpp": '#include "chain/chainThing.hpp"\n'},
     ["src/analysis/tree.cpp:1: includes chain/chainThing.hpp, against the direction (analysis may use base, store)"]),
    ("http uses store", {"http/router.cpp": '#include "store/storeThing.hpp"\n'},
     ["src/http/router.cpp:1: includes store/storeThing.hpp, against the direction (http may use base)"]),
    ("api uses chain", {"api/routes.cpp": '#include "chain/chainThing.hpp"\n'},
     ["src/api/routes.cpp:1: includes chain/chainThing.hpp, against the direction "
      "(api may use analysis, base, entity, http, store, txformat)"]),
    ("entity uses the api", {"entity/grouping.cpp": '#include "api/apiThing.hpp"\n'},
     ["src/entity/grouping.cpp:1: includes api/apiThing.hpp, against the direction (entity may use base, store)"]),
    ("txformat uses the store", {"txformat/script.cpp": '#include "store/storeThing.hpp"\n'},
     ["src/txformat/script.cpp:1: includes store/storeThing.hpp, against the direction (txformat may use base)"]),
    ("base uses anything", {"base/log.cpp": '#include "http/httpThing.hpp"\n'},
     ["src/base/log.cpp:1: includes http/httpThing.hpp, against the direction (base uses no other layer)"]),
    ("angle brackets and odd spacing count too", {"store/a.hpp": '#pragma once\n  #  include <api/apiThing.hpp>\n'},
     ["src/store/a.hpp:2: includes api/apiThing.hpp, against the direction (store may use base)"]),
    ("a header without its folder", {"api/routes.cpp": '#include "apiThing.hpp"\n'},
     ['src/api/routes.cpp:1: #include "apiThing.hpp": name the header as "layer/name.hpp"']),
    ("a relative path", {"store/records.cpp": '#include "../api/apiThing.hpp"\n'},
     ['src/store/records.cpp:1: #include "../api/apiThing.hpp": name the header as "layer/name.hpp"']),
    ("a folder outside the layers", {"api/routes.cpp": '#include "tools/docstore.hpp"\n'},
     ['src/api/routes.cpp:1: #include "tools/docstore.hpp": tools/ is no layer of src/']),
    ("a link line against the direction", {"store/CMakeLists.txt": "target_link_libraries(chainflow_store PUBLIC\n"
                                                                   "  chainflow_base chainflow_api)\n"},
     ["src/store/CMakeLists.txt:1: links chainflow_api, against the direction (store may use base)"]),
    ("a new folder without its place", {"entities/group.cpp": '#include "store/storeThing.hpp"\n'},
     ["src/entities: a folder that is no layer; give it its place in scripts/check-layers"]),
    ("every use is named, in file order", {"store/a.cpp": '#include "api/apiThing.hpp"\n#include "http/httpThing.hpp"\n',
                                           "store/b.cpp": '#include "app/appThing.hpp"\n'},
     ["src/store/a.cpp:1: includes api/apiThing.hpp, against the direction (store may use base)",
      "src/store/a.cpp:2: includes http/httpThing.hpp, against the direction (store may use base)",
      "src/store/b.cpp:1: includes app/appThing.hpp, against the direction (store may use base)"]),
]


def make_tree(root, files):
    for name, text in {**BASE_TREE, **files}.items():
        path = root / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root / "src"


def check(src):
    done = subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.splitlines()


def test_the_uses_the_layers_allow_pass(tmp_path):
    assert check(make_tree(tmp_path, ALLOWED)) == (0, [])


@pytest.mark.parametrize("files,lines", [c[1:] for c in AGAINST], ids=[c[0] for c in AGAINST])
def test_a_use_against_the_direction_fails_naming_it(tmp_path, files, lines):
    assert check(make_tree(tmp_path, {**ALLOWED, **files})) == (1, lines)


def test_a_missing_folder_is_a_usage_error(tmp_path):
    code, _ = check(tmp_path / "none")
    assert code == 64
