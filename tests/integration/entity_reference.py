"""A plain reference of the entity grouping, written from its definition:
edges in natural order, every transaction's input addresses in the order of
their edges, union by size with ties to the entity met first, mixing
transactions left out. Slow and obvious on purpose; the tests compare the
program's collections with it entity by entity."""
import math


def is_mixing(inputs, outputs):
    """outputs: (amount, address) pairs of the transaction's edges."""
    if len(inputs) < 2:
        return False
    by_amount = {}
    for amount, address in outputs:
        if isinstance(amount, float) and math.isnan(amount):
            continue
        by_amount.setdefault(amount, set()).add(address)
    return any(len(addresses) >= 2 for addresses in by_amount.values())


def group(edges):
    """edges: dicts with txid, from, to, label, blockheight, in natural order.
    Returns (members {address: entity}, info {entity: (size, first, last)}, counts)."""
    inputs_of, outputs_of, first_edge = {}, {}, {}
    order = []
    for i, e in enumerate(edges):
        inputs_of.setdefault(e["to"], []).append(e["from"])
        outputs_of.setdefault(e["from"], []).append((e["label"], e["to"]))
        if e["to"] == e["txid"] and e["to"] not in first_edge:
            first_edge[e["to"]] = i
            order.append(e["to"])

    entity = {}        # address -> entity id, grouped addresses only
    members = {}       # entity id -> list of addresses
    info = {}          # entity id -> [size, first, last]
    counts = {"transactions": 0, "joining": 0, "mixing": 0}
    for tx in order:
        counts["transactions"] += 1
        inputs = list(dict.fromkeys(inputs_of[tx]))
        if len(inputs) < 2:
            continue
        if is_mixing(inputs, outputs_of.get(tx, [])):
            counts["mixing"] += 1
            continue
        counts["joining"] += 1
        height = edges[first_edge[tx]]["blockheight"]
        roots = list(dict.fromkeys(entity.get(a, a) for a in inputs))
        sizes = [info[r][0] if r in info else 1 for r in roots]
        winner = roots[sizes.index(max(sizes))]
        w = info.setdefault(winner, [1, height, height])
        if winner not in members:
            members[winner] = [winner]
            entity[winner] = winner
        for r in roots:
            if r == winner:
                continue
            moved = members.pop(r, [r])
            for a in moved:
                entity[a] = winner
            members[winner].extend(moved)
            if r in info:
                _, first, last = info.pop(r)
                w[1], w[2] = min(w[1], first), max(w[2], last)
            w[0] += len(moved)
        w[1], w[2] = min(w[1], height), max(w[2], height)
    return entity, {k: tuple(v) for k, v in info.items()}, counts


def flows(edges, entity_of, members):
    """The value between the entity of `members` and the others, from the definition: received
    from the payers without an input address in it (credited to the entity of their first input
    address; None for mixing transactions and for those without stored input addresses), sent
    from its transactions to addresses outside it. Lists of (entity, amount, count), ordered by
    amount (largest first), then entity id, None last."""
    inside = set(members)
    inputs_of, outputs_of = {}, {}
    for e in edges:
        if e["to"] == e["txid"]:
            inputs_of.setdefault(e["to"], []).append(e["from"])
        if e["from"] == e["txid"]:
            outputs_of.setdefault(e["from"], []).append((e["label"], e["to"]))
    sending = {t for t, ins in inputs_of.items() if any(a in inside for a in ins)}
    sent, received = {}, {}
    for t in sending:
        per = {}
        for amount, address in outputs_of.get(t, []):
            if address not in inside:
                other = entity_of.get(address, address)
                per[other] = per.get(other, 0) + amount
        for other, amount in per.items():
            s = sent.setdefault(other, [0, 0])
            s[0] += amount
            s[1] += 1
    for t, outs in outputs_of.items():
        if t in sending:
            continue
        paid = [amount for amount, address in outs if address in inside]
        if not paid:
            continue
        inputs = list(dict.fromkeys(inputs_of.get(t, [])))
        if not inputs or is_mixing(inputs, outs):
            other = None
        else:
            other = entity_of.get(inputs[0], inputs[0])
        r = received.setdefault(other, [0, 0])
        r[0] += sum(paid)
        r[1] += 1

    def ordered(sums):
        rows = [(k, v[0], v[1]) for k, v in sums.items()]
        rows.sort(key=lambda r: (-r[1], r[0] is None, r[0] or ""))
        return rows[:1000]
    return ordered(received), ordered(sent)
