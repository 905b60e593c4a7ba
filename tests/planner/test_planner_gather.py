"""gather_pages: handshake, chunking, ordering, the concurrency bound,
failures, cancellation and argument checks."""

from __future__ import annotations

import asyncio
import inspect

import pytest


async def gather(planner, engine, codes, **options):
    options.setdefault("params", {})
    return await planner.gather_pages(engine, "eod.ohlcv", symbols=codes, **options)


def test_coroutine_functions_are_marked(planner):
    for fn in (planner.gather_pages, planner._pages_for_chunk):
        assert inspect.iscoroutinefunction(fn) and asyncio.iscoroutinefunction(fn)
    assert not inspect.iscoroutinefunction(planner.chunk)


async def test_empty_list_asks_handshake_and_config_but_no_page(planner, make_engine):
    engine = make_engine(limits={"max_symbols_per_request": 5})
    assert await gather(planner, engine, []) == []
    assert engine.handshakes == 1 and engine.config_reads == 1 and engine.calls == []


async def test_one_chunk_runs_in_callers_task_without_config(planner, make_engine, symbols):
    engine = make_engine(limits={"max_symbols_per_request": 3})
    pages = await gather(planner, engine, symbols(3), params={"start": "2024-01-02"})
    assert engine.handshakes == 1 and engine.config_reads == 0
    assert engine.tasks == [asyncio.current_task()]
    assert engine.calls == [("eod.ohlcv", {"symbols": "S00,S01,S02", "start": "2024-01-02"})]
    assert pages == [{"data": ["S00", "S01", "S02"], "meta": {}}]
    assert pages[0] is not engine.answers[0]


async def test_one_chunk_returns_the_chunk_list_itself(planner, make_engine, monkeypatch):
    seen = {}
    result = [{"page": 1}]

    async def pages_for_chunk(engine, op_id, **kwargs):
        seen.update(kwargs, op_id=op_id)
        return result

    monkeypatch.setattr(planner, "_pages_for_chunk", pages_for_chunk)
    got = await planner.gather_pages(make_engine(), "x.y", symbols=["A"], params={"p": 1}, key="fund",
                                     follow_cursor=[1])
    assert got is result
    assert seen == {"op_id": "x.y", "key": "fund", "group": ["A"], "params": {"p": 1}, "follow_cursor": True}


async def test_chunks_keep_their_order_whatever_answers_first(planner, make_engine, symbols):
    codes = symbols(45)
    first, second, third = ",".join(codes[:20]), ",".join(codes[20:40]), ",".join(codes[40:])
    engine = make_engine(limits={"max_symbols_per_request": 20}, gated={first, second})
    run = asyncio.ensure_future(gather(planner, engine, codes))
    while third not in engine.finished:
        await asyncio.sleep(0)
    engine.release(second)
    while second not in engine.finished:
        await asyncio.sleep(0)
    engine.release(first)
    pages = await run
    assert engine.codes_sent() == [first, second, third]
    assert engine.finished == [third, second, first]
    assert [p["data"] for p in pages] == [codes[:20], codes[20:40], codes[40:]]
    assert engine.handshakes == 1 and engine.config_reads == 1


@pytest.mark.parametrize(
    "handshake",
    [
        {"limits": {"max_symbols_per_request": None}},
        {"limits": {"max_symbols_per_request": 0}},
        {"limits": {"max_symbols_per_request": -4}},
        {"limits": {"other": 3}},
        {"limits": {}},
        {"limits": None},
        {},
    ],
)
async def test_missing_or_unusable_limit_gives_chunks_of_twenty(planner, make_engine, symbols, handshake):
    engine = make_engine(handshake=handshake)
    await gather(planner, engine, symbols(41))
    assert [len(c.split(",")) for c in engine.codes_sent()] == [20, 20, 1]


async def test_float_limit_is_truncated_and_text_limit_refused(planner, make_engine, symbols):
    engine = make_engine(limits={"max_symbols_per_request": 2.9})
    await gather(planner, engine, symbols(5))
    assert engine.codes_sent() == ["S00,S01", "S02,S03", "S04"]
    with pytest.raises(TypeError, match="'size'"):
        await gather(planner, make_engine(limits={"max_symbols_per_request": "5"}), symbols(5))


async def test_chunk_is_looked_up_at_each_use(planner, make_engine, monkeypatch):
    monkeypatch.setattr(planner, "chunk", lambda codes, size: [[c] for c in codes])
    engine = make_engine(limits={"max_symbols_per_request": 50})
    await gather(planner, engine, ["A", "B"])
    assert engine.codes_sent() == ["A", "B"]


@pytest.mark.parametrize(
    "setting, chunks, peak",
    [(1, 4, 1), (0, 3, 1), (-2, 3, 1), (2, 5, 2), (8, 3, 3)],
)
async def test_concurrency_bound(planner, make_engine, symbols, setting, chunks, peak):
    engine = make_engine(limits={"max_symbols_per_request": 1}, max_concurrency=setting)
    pages = await gather(planner, engine, symbols(chunks))
    assert engine.peak == peak
    assert [p["data"] for p in pages] == [[c] for c in symbols(chunks)]


async def test_semaphore_is_first_come_first_served_and_held_across_pages(planner, make_engine, chain_of):
    engine = make_engine(limits={"max_symbols_per_request": 1}, max_concurrency=1, server=chain_of(2))
    pages = await gather(planner, engine, ["A", "B", "C"], follow_cursor=True)
    assert [(kw["symbols"], kw.get("cursor")) for _, kw in engine.calls] == [
        ("A", None), ("A", "c1"), ("B", None), ("B", "c1"), ("C", None), ("C", "c1"),
    ]
    assert [p["data"] for p in pages] == [["A", 1], ["A", 2], ["B", 1], ["B", 2], ["C", 1], ["C", 2]]


async def test_semaphore_belongs_to_one_call(planner, make_engine):
    engine = make_engine(limits={"max_symbols_per_request": 1}, max_concurrency=1)
    await asyncio.gather(gather(planner, engine, ["A", "B"]), gather(planner, engine, ["C", "D"]))
    assert engine.peak == 2


async def test_handshake_error_passes_unchanged(planner, make_engine):
    boom = ConnectionError("down")
    engine = make_engine()

    async def ensure_handshake():
        raise boom

    engine.ensure_handshake = ensure_handshake
    with pytest.raises(ConnectionError) as info:
        await gather(planner, engine, ["A"])
    assert info.value is boom and engine.calls == []


@pytest.mark.parametrize("codes", [["A"], ["A", "B", "C"]])
async def test_engine_error_passes_unchanged(planner, make_engine, codes):
    boom = RuntimeError("server")

    def server(c, cursor):
        if c == codes[-1]:
            raise boom
        return {"data": [c]}

    engine = make_engine(limits={"max_symbols_per_request": 1}, server=server)
    with pytest.raises(RuntimeError) as info:
        await gather(planner, engine, codes)
    assert info.value is boom and info.value.__cause__ is None


async def test_failed_chunk_raises_at_once_and_others_run_to_their_end(planner, make_engine):
    def server(codes, cursor):
        if codes == "B":
            raise LookupError("B failed")
        return {"data": [codes]}

    engine = make_engine(limits={"max_symbols_per_request": 1}, server=server, gated={"A", "C"})
    with pytest.raises(LookupError):
        await gather(planner, engine, ["A", "B", "C"])
    assert engine.finished == [] and engine.cancelled == []
    engine.release("A")
    engine.release("C")
    while engine.active:
        await asyncio.sleep(0)
    assert sorted(engine.finished) == ["A", "C"] and engine.cancelled == []


async def test_failed_chunk_gives_its_permit_back(planner, make_engine):
    def server(codes, cursor):
        if codes == "A":
            raise LookupError("A failed")
        return {"data": [codes]}

    engine = make_engine(limits={"max_symbols_per_request": 1}, max_concurrency=1, server=server)
    with pytest.raises(LookupError):
        await gather(planner, engine, ["A", "B", "C"])
    for _ in range(50):
        if len(engine.finished) == 2:
            break
        await asyncio.sleep(0)
    assert engine.finished == ["B", "C"] and engine.peak == 1


class RecordingPermit:
    """A semaphore of the call, as the planner's `asyncio.Semaphore` makes it,
    that records what each chunk's exit receives and can fail on exit."""

    exits: list[tuple] = []
    exit_error: BaseException | None = None

    def __init__(self, value):
        self.value = value

    async def __aenter__(self):
        return self

    async def __aexit__(self, kind, error, traceback):
        RecordingPermit.exits.append((kind, error, traceback is not None))
        if RecordingPermit.exit_error is not None:
            raise RecordingPermit.exit_error
        return False


@pytest.fixture
def recording_permit(planner, monkeypatch):
    RecordingPermit.exits = []
    RecordingPermit.exit_error = None
    namespace = type("asyncio", (), {"Semaphore": RecordingPermit, "gather": staticmethod(asyncio.gather)})
    monkeypatch.setattr(planner, "asyncio", namespace)
    return RecordingPermit


async def test_each_chunk_exits_its_permit_with_its_outcome(planner, make_engine, recording_permit):
    boom = LookupError("B failed")

    def server(codes, cursor):
        if codes == "B":
            raise boom
        return {"data": [codes]}

    engine = make_engine(limits={"max_symbols_per_request": 1}, server=server)
    with pytest.raises(LookupError) as info:
        await gather(planner, engine, ["A", "B"])
    assert info.value is boom
    for _ in range(50):
        if len(recording_permit.exits) == 2:
            break
        await asyncio.sleep(0)
    assert sorted(recording_permit.exits, key=lambda e: e[0] is None) == [(LookupError, boom, True), (None, None, False)]


async def test_an_exit_error_carries_the_chunk_error_as_context(planner, make_engine, recording_permit):
    boom = LookupError("A failed")
    recording_permit.exit_error = RuntimeError("release failed")

    def server(codes, cursor):
        raise boom

    engine = make_engine(limits={"max_symbols_per_request": 1}, server=server)
    with pytest.raises(RuntimeError) as info:
        await gather(planner, engine, ["A", "B"])
    assert info.value.__context__ is boom
    assert recording_permit.exits[0] == (LookupError, boom, True)


@pytest.mark.parametrize("codes", [["A"], ["A", "B", "C"]])
async def test_cancelling_the_caller_cancels_the_chunks(planner, make_engine, codes):
    engine = make_engine(limits={"max_symbols_per_request": 1}, max_concurrency=2, gated=set(codes))
    run = asyncio.ensure_future(gather(planner, engine, codes))
    while len(engine.calls) < min(2, len(codes)):
        await asyncio.sleep(0)
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    for _ in range(5):
        await asyncio.sleep(0)
    # The waiting chunk never got a permit; the running ones were cancelled.
    assert sorted(engine.cancelled) == codes[:2] and engine.finished == [] and engine.active == 0
    assert len(engine.calls) == min(2, len(codes))


async def test_chunk_results_must_be_lists(planner, make_engine, monkeypatch):
    async def pages_for_chunk(engine, op_id, *, key, group, params, follow_cursor):
        return tuple(group)

    monkeypatch.setattr(planner, "_pages_for_chunk", pages_for_chunk)
    for codes in (["A"], ["A", "B"]):
        with pytest.raises(TypeError, match="Expected list, got tuple"):
            await gather(planner, make_engine(limits={"max_symbols_per_request": 1}), codes)


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((None, 1), {"symbols": (), "params": []}, "'op_id'.*expected str, got int"),
        ((None, "x"), {"symbols": ("A",), "params": []}, "'symbols'.*expected list, got tuple"),
        ((None, "x"), {"symbols": [], "params": None}, "'params'.*expected dict, got NoneType"),
        ((None, "x"), {"symbols": [], "params": {}, "key": None}, "'key'.*expected str, got NoneType"),
        ((None, "x"), {"params": {}}, "missing 1 required keyword-only argument: 'symbols'"),
        ((None, "x"), {"symbols": []}, "missing 1 required keyword-only argument: 'params'"),
        ((None,), {"symbols": [], "params": {}}, "missing 1 required positional argument: 'op_id'"),
        ((None, "x", []), {"params": {}}, "takes 2 positional arguments"),
    ],
)
def test_arguments_are_checked_at_the_call(planner, args, kwargs, error):
    with pytest.raises(TypeError, match=error):
        planner.gather_pages(*args, **kwargs)


def test_follow_cursor_truth_value_is_taken_first(planner):
    with pytest.raises(ZeroDivisionError):
        planner.gather_pages(None, 1, symbols=(), params={}, follow_cursor=Falsy())


async def test_engine_and_op_id_by_keyword(planner, make_engine):
    engine = make_engine()
    assert await planner.gather_pages(engine=engine, op_id="a.b", symbols=["Q"], params={}) == [
        {"data": ["Q"], "meta": {}}
    ]
