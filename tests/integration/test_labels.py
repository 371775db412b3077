"""Labels: chainflow-labels (import, list, remove) against docstore, the documents it stores read back with
pymongo, and the two label routes over real HTTP."""
import json
import os
import shutil
import subprocess

import pytest
import requests

from conftest import FIXTURES, binary, chainflow_config, serve_chainflow, start_docstore

LABELS = FIXTURES / "labels"


def labels_cmd(workdir, *args, timeout=60):
    env = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0", **os.environ}
    done = subprocess.run([binary("chainflow-labels"), *map(str, args)], cwd=workdir, capture_output=True,
                          timeout=timeout, env=env)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


@pytest.fixture
def workdir(procs, tmp_path):
    """A working directory whose config.json names a fresh docstore; returns (folder, store)."""
    store = start_docstore(procs)
    folder = tmp_path / "labels"
    folder.mkdir()
    (folder / "config.json").write_text(json.dumps(chainflow_config(store=store)))
    for name in ("good.csv", "mixed.csv", "no-header.csv"):
        shutil.copy(LABELS / name, folder / name)
    return folder, store


def stored(store):
    """The labels as stored, each checked for its lower-case search key, which is then left out."""
    with store.client() as client:
        docs = list(client["chainflow"].labels.find({}))
    for d in docs:
        assert d.pop("labelkey") == "".join(c.lower() if "A" <= c <= "Z" else c for c in d["label"]), d
    return [{k: v for k, v in d.items() if k != "_id"} for d in docs]


GOOD = [
    {"address": "1ExchangeHotWallet", "label": "exchange", "source": "chain-analysis feed"},
    {"address": "1ExchangeHotWallet", "label": "hot wallet", "source": "good.csv"},
    {"address": "1Mixer,Quoted", "label": "mixer", "source": "good.csv"},
    {"address": "1Suspect", "label": 'suspect, case "42"', "source": "police report"},
]

MIXED_REFUSALS = [
    "mixed.csv: row 3: the address is empty",
    "mixed.csv: row 4: the label is empty",
    "mixed.csv: row 5: too few fields (1): an address and a label are needed",
    "mixed.csv: row 6: the label is not valid UTF-8",
    "mixed.csv: row 7: the label is longer than 256 bytes",
    "mixed.csv: row 8: too many fields (4): address, label and source at most",
    "mixed.csv: row 9: text after the closing quote of field 2",
    "mixed.csv: row 11 (line 12): the source holds a control character",
]


def test_import_good_and_bad_rows_and_a_file_given_twice(workdir):
    folder, store = workdir
    assert labels_cmd(folder, "import", "good.csv") == (
        0, "good.csv: 4 stored, 0 already present, 0 refused\n"
           "good.csv: 4 of these labels name an address the store does not hold yet\n", "")
    assert stored(store) == GOOD

    rc, out, err = labels_cmd(folder, "import", "mixed.csv", "good.csv")
    assert rc == 1, (out, err)
    assert out == ("mixed.csv: 2 stored, 1 already present, 8 refused\n"
                   "mixed.csv: 3 of these labels name an address the store does not hold yet\n"
                   "good.csv: 0 stored, 4 already present, 0 refused\n"
                   "good.csv: 4 of these labels name an address the store does not hold yet\n")
    assert err.splitlines() == MIXED_REFUSALS
    assert stored(store) == GOOD + [{"address": "1Good", "label": "first", "source": "mixed.csv"},
                                    {"address": "1Last", "label": "last", "source": "mixed.csv"}]

    # Without a header, the first row is a label; a pair twice in one file is stored once.
    assert labels_cmd(folder, "import", "no-header.csv") == (
        0, "no-header.csv: 1 stored, 1 already present, 0 refused\n"
           "no-header.csv: 2 of these labels name an address the store does not hold yet\n", "")
    with store.client() as client:
        indexes = {ix["name"]: ix for ix in client["chainflow"].labels.list_indexes()}
    assert set(indexes) == {"_id_", "address_1", "labelkey_1", "address_1_label_1"}
    assert indexes["address_1_label_1"].get("unique") is True and not indexes["address_1"].get("unique")


def test_many_refusals_standard_input_and_addresses_the_store_holds(workdir):
    folder, store = workdir
    with store.client() as client:
        client["chainflow"]["address"].insert_many([{"hash": "1Known", "amount": 0.0, "inbittrex": False},
                                                    {"hash": "1Other", "amount": 0.0, "inbittrex": False}])
    # 150 refused rows: the first 100 named, the rest counted in one line.
    bad = "".join(f"1Bad{i},\n" for i in range(150))
    (folder / "bad.csv").write_bytes(("1Known,ok\n" + bad + "1New,fine\n").encode())
    rc, out, err = labels_cmd(folder, "import", "bad.csv")
    assert rc == 1
    lines = err.splitlines()
    assert lines[:100] == [f"bad.csv: row {i + 2}: the label is empty" for i in range(100)]
    assert lines[100:] == ["bad.csv: 50 more rows refused"]
    assert out == ("bad.csv: 2 stored, 0 already present, 150 refused\n"
                   "bad.csv: 1 of these labels name an address the store does not hold yet\n")

    # "-" reads standard input; its labels' source is "stdin". Rows the
    # store's addresses all have: no line about unknown ones.
    env = {"ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0", **os.environ}
    text = "address,label\n1Known,ok\n1Other,second\n1Other,x,feed\n1Bad\r,y\n"
    done = subprocess.run([binary("chainflow-labels"), "import", "-"], cwd=folder, input=text.encode(),
                          capture_output=True, timeout=60, env=env)
    assert done.returncode == 1
    assert done.stdout.decode() == "stdin: 2 stored, 1 already present, 1 refused\n"
    assert done.stderr.decode() == "stdin: row 5: the address holds a control character\n"
    assert [d for d in stored(store) if d["address"] == "1Other"] == [
        {"address": "1Other", "label": "second", "source": "stdin"},
        {"address": "1Other", "label": "x", "source": "feed"}]


def test_rows_that_look_like_others_are_refused(workdir):
    folder, store = workdir
    rows = [
        b"1Plain,exchange\n",
        b"\xef\xbb\xbf1Plain,bom inside\n",          # the file's own BOM is before row 1, not this one
        b"1Pla\xc2\xa0in,nbsp\n",
        b"1Pla\xe2\x80\x8bin,zero width\n",
        b"1Pla\xc2\x85in,next line\n",
        b"1Plain,split\rhere\n",                     # a lone CR is no line end
        b"1Plain,ex\xe2\x80\x8bchange\n",
        b"1Plain,B\xc3\xb6rse\xc2\xa0Nord\n",          # visible text, a no-break space among it
    ]
    (folder / "lookalike.csv").write_bytes(b"address,label\n" + b"".join(rows))
    rc, out, err = labels_cmd(folder, "import", "lookalike.csv")
    assert rc == 1
    assert err.splitlines() == [
        "lookalike.csv: row 3: the address holds a format character (one that shows nothing)",
        "lookalike.csv: row 4: the address holds a character outside printable ASCII",
        "lookalike.csv: row 5: the address holds a format character (one that shows nothing)",
        "lookalike.csv: row 6: the address holds a control character",
        "lookalike.csv: row 7: the label holds a control character",
        "lookalike.csv: row 8: the label holds a format character (one that shows nothing)",
    ]
    assert out.splitlines()[0] == "lookalike.csv: 2 stored, 0 already present, 6 refused"
    assert [d["label"] for d in stored(store)] == ["exchange", "Börse\u00a0Nord"]


def test_list_and_remove(workdir):
    folder, store = workdir
    assert labels_cmd(folder, "import", "good.csv")[0] == 0
    rc, out, err = labels_cmd(folder, "list")
    assert (rc, err) == (0, "")
    assert out == ("address,label,source\n"
                   "1ExchangeHotWallet,exchange,chain-analysis feed\n"
                   "1ExchangeHotWallet,hot wallet,good.csv\n"
                   '"1Mixer,Quoted",mixer,good.csv\n'
                   '1Suspect,"suspect, case ""42""",police report\n')
    # What list writes imports again as the same labels.
    (folder / "listed.csv").write_text(out)
    assert labels_cmd(folder, "import", "listed.csv") == (
        0, "listed.csv: 0 stored, 4 already present, 0 refused\n"
           "listed.csv: 4 of these labels name an address the store does not hold yet\n", "")
    assert labels_cmd(folder, "list", "1Suspect")[1] == ('address,label,source\n'
                                                         '1Suspect,"suspect, case ""42""",police report\n')
    assert labels_cmd(folder, "remove", "1ExchangeHotWallet", "exchange") == (0, "removed 1\n", "")
    assert labels_cmd(folder, "remove", "1ExchangeHotWallet") == (0, "removed 1\n", "")
    assert labels_cmd(folder, "remove", "1Nobody") == (0, "removed 0\n", "")
    assert [d["address"] for d in stored(store)] == ["1Mixer,Quoted", "1Suspect"]


def test_files_and_command_lines_that_cannot_be_used(workdir, tmp_path):
    folder, store = workdir
    rc, out, err = labels_cmd(folder, "import", "missing.csv")
    assert (rc, out) == (3, "")
    assert err == "missing.csv: cannot be read: No such file or directory\n"
    rc, out, err = labels_cmd(folder, "import", folder)
    assert rc == 3 and err == f"{folder}: cannot be read: Is a directory\n", err
    assert stored(store) == []
    for args in ([], ["import"], ["list", "a", "b"], ["remove"], ["remove", "a", "b", "c"], ["export"]):
        rc, out, err = labels_cmd(folder, *args)
        assert (rc, out) == (64, ""), args
        assert err.startswith("usage: chainflow-labels import FILE..."), args
    # No database where config.json points: the start-up stop of chainflow.
    empty = tmp_path / "nodb"
    empty.mkdir()
    (empty / "config.json").write_text(json.dumps({"mongodb": {"ip": "127.0.0.1:1", "database": "x"}}))
    shutil.copy(LABELS / "good.csv", empty)
    rc, out, err = labels_cmd(empty, "import", "good.csv", timeout=60)
    assert rc == 2 and out == "" and err.strip(), (rc, out, err)


def test_label_routes(procs, tmp_path, workdir):
    folder, store = workdir
    assert labels_cmd(folder, "import", "good.csv")[0] == 0
    config = chainflow_config(store=store)
    proc, base = serve_chainflow(procs, tmp_path / "run", config)
    answers = {
        "/labels": GOOD,
        "/labels/1ExchangeHotWallet": GOOD[:2],
        "/labels/1Mixer,Quoted": GOOD[2:3],
        "/labels/1Mixer%2CQuoted": GOOD[2:3],
        "/labels/nobody": [],
    }
    for path, expected in answers.items():
        r = requests.get(base + path, headers={"Origin": "http://front.example"}, timeout=10)
        assert r.status_code == 200 and r.headers["Content-Type"] == "text/plain; charset=utf-8", path
        assert r.headers["Access-Control-Allow-Origin"] == "http://front.example", path
        assert r.text.endswith("\n") and json.loads(r.text) == expected, (path, r.text)
    assert requests.get(base + "/labels/nobody", timeout=10).text == "[]\n"
    body = requests.get(base + "/labels/1Suspect", timeout=10).text
    assert body == '[{"address":"1Suspect","label":"suspect, case \\"42\\"","source":"police report"}]\n'
    lines = [line.split(" ", 2)[2].split("\t")[:3] for line in proc.stdout.splitlines() if "\t" in line]
    assert [l[2] for l in lines] == ["Labels", "AddressLabels", "AddressLabels", "AddressLabels", "AddressLabels",
                                     "AddressLabels", "AddressLabels"]

    refused_config = chainflow_config(store=store, blocked=["127.0.0.1"])
    _, refused = serve_chainflow(procs, tmp_path / "refused", refused_config)
    for path in ("/labels", "/labels/1Suspect"):
        assert requests.get(refused + path, timeout=10).text == "ip not allowed to post images\n"
