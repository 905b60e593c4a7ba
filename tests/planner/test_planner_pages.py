"""Cursor pagination of one chunk: to the end, to a repeated cursor, to the
page cap; the truncation warning; keyword refusals."""

from __future__ import annotations

import copy
import warnings

import pytest

from velmora.exceptions import DataQualityWarning


def stopped(n):
    return (
        f"Phân trang dừng sau {n} trang mà server vẫn báo còn dữ liệu. Bảng trả về là một phần, không phải toàn bộ "
        "khoảng bạn hỏi — hãy thu hẹp khoảng thời gian hoặc chia nhỏ danh sách."
    )


async def fetch(planner, engine, codes=("HPG",), *, follow_cursor=True, params=None, key="symbols"):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pages = await planner.gather_pages(engine, "funds.nav", symbols=list(codes), params=params or {},
                                           key=key, follow_cursor=follow_cursor)
    return pages, [(w.category, str(w.message)) for w in caught]


def cursors_sent(engine):
    return [kw.get("cursor") for _, kw in engine.calls]


async def test_without_follow_cursor_one_call_and_meta_as_sent(planner, make_engine, chain_of):
    engine = make_engine(server=chain_of(3, truncated=True))
    pages, caught = await fetch(planner, engine, follow_cursor=False)
    assert cursors_sent(engine) == [None] and caught == []
    assert pages == [{"data": ["HPG", 1], "meta": {"next_cursor": "c1", "truncated": True}}]


async def test_chain_walked_to_its_end_clears_truncated(planner, make_engine, chain_of):
    engine = make_engine(server=chain_of(3, truncated=True))
    pages, caught = await fetch(planner, engine, params={"start": "2024-01-01"})
    assert caught == []
    assert [list(kw.items()) for _, kw in engine.calls] == [
        [("symbols", "HPG"), ("start", "2024-01-01")],
        [("symbols", "HPG"), ("cursor", "c1"), ("start", "2024-01-01")],
        [("symbols", "HPG"), ("cursor", "c2"), ("start", "2024-01-01")],
    ]
    assert [p["data"] for p in pages] == [["HPG", 1], ["HPG", 2], ["HPG", 3]]
    assert all(p["meta"]["truncated"] is False for p in pages)
    # The engine's pages and their meta are left as they were sent.
    assert all(a["meta"]["truncated"] is True for a in engine.answers)
    assert all(p["meta"] is not a["meta"] for p, a in zip(pages, engine.answers))


@pytest.mark.parametrize("end", [None, "", 0, False])
async def test_falsy_cursor_ends_the_chain(planner, make_engine, end):
    answers = iter([{"meta": {"next_cursor": "x"}, "n": 1}, {"meta": {"next_cursor": end}, "n": 2}])
    engine = make_engine(server=lambda c, cursor: next(answers))
    pages, caught = await fetch(planner, engine)
    assert [p["n"] for p in pages] == [1, 2] and cursors_sent(engine) == [None, "x"] and caught == []


@pytest.mark.parametrize("meta", [None, {}, [], 0])
async def test_missing_or_falsy_meta_is_one_page(planner, make_engine, meta):
    engine = make_engine(server=lambda c, cursor: {"data": [1], "meta": meta})
    pages, caught = await fetch(planner, engine)
    assert pages == [{"data": [1], "meta": meta}] and len(engine.calls) == 1 and caught == []


async def test_repeated_cursor_stops_with_warning(planner, make_engine):
    engine = make_engine(server=lambda c, cursor: {"n": cursor, "meta": {"next_cursor": "a", "extra": 1}})
    pages, caught = await fetch(planner, engine)
    assert cursors_sent(engine) == [None, "a"]
    assert caught == [(DataQualityWarning, stopped(2))]
    assert pages == [
        {"n": None, "meta": {"next_cursor": "a", "extra": 1}},
        {"n": "a", "meta": {"next_cursor": "a", "extra": 1, "truncated": True}},
    ]
    assert "truncated" not in engine.answers[1]["meta"]


async def test_cursor_is_followed_as_text(planner, make_engine):
    answers = iter([{"meta": {"next_cursor": 5}}, {"meta": {"next_cursor": "5"}}])
    engine = make_engine(server=lambda c, cursor: next(answers))
    pages, caught = await fetch(planner, engine)
    # 5 is sent as "5"; the answer "5" is then the same cursor again.
    assert cursors_sent(engine) == [None, "5"] and caught == [(DataQualityWarning, stopped(2))]


async def test_page_cap_stops_at_two_hundred(planner, make_engine):
    engine = make_engine(server=lambda c, cursor: {"n": len(engine.calls), "meta": {"next_cursor": f"k{len(engine.calls)}"}})
    pages, caught = await fetch(planner, engine)
    assert planner._MAX_PAGES == 200
    assert len(engine.calls) == 200 and caught == [(DataQualityWarning, stopped(200))]
    assert [p["n"] for p in pages] == list(range(1, 201))
    assert pages[-1]["meta"] == {"next_cursor": "k200", "truncated": True}
    assert all(p["meta"] == {"next_cursor": f"k{p['n']}"} for p in pages[:-1])


async def test_chain_ending_on_the_last_allowed_page_is_complete(planner, make_engine, chain_of):
    engine = make_engine(server=chain_of(200, truncated=True))
    pages, caught = await fetch(planner, engine)
    assert len(pages) == 200 and caught == []
    assert all(p["meta"]["truncated"] is False for p in pages)


async def test_page_cap_is_read_at_each_comparison(planner, make_engine, chain_of, monkeypatch):
    monkeypatch.setattr(planner, "_MAX_PAGES", 3)
    engine = make_engine(server=chain_of(10, truncated=True))
    pages, caught = await fetch(planner, engine)
    assert len(engine.calls) == 3 and caught == [(DataQualityWarning, stopped(3))]
    # Only the last page is marked; the others are returned as they came.
    assert [p["meta"]["truncated"] for p in pages] == [True, True, True]
    assert pages[:2] == engine.answers[:2]


async def test_one_warning_per_chunk_that_stops_early(planner, make_engine, chain_of, monkeypatch):
    monkeypatch.setattr(planner, "_MAX_PAGES", 2)
    engine = make_engine(limits={"max_symbols_per_request": 1}, server=chain_of(5))
    pages, caught = await fetch(planner, engine, ["A", "B"])
    assert caught == [(DataQualityWarning, stopped(2))] * 2
    assert [(p["data"], p["meta"].get("truncated")) for p in pages] == [
        (["A", 1], None), (["A", 2], True), (["B", 1], None), (["B", 2], True),
    ]


async def test_warning_raised_as_error_when_filtered(planner, make_engine):
    engine = make_engine(server=lambda c, cursor: {"meta": {"next_cursor": "same"}})
    with warnings.catch_warnings():
        warnings.simplefilter("error", DataQualityWarning)
        with pytest.raises(DataQualityWarning, match="Phân trang dừng sau 2 trang"):
            await planner.gather_pages(engine, "funds.nav", symbols=["X"], params={}, follow_cursor=True)


@pytest.mark.parametrize(
    "key, params, follow_cursor, calls, duplicate",
    [
        ("symbols", {"symbols": "B"}, False, 0, "symbols"),
        ("fund", {"x": 1, "fund": "B"}, True, 0, "fund"),
        ("symbols", {"cursor": "mine"}, False, 1, None),  # passed on for a first page
        ("symbols", {"cursor": "mine"}, True, 1, "cursor"),
        ("cursor", {}, True, 1, "cursor"),
    ],
)
async def test_keyword_passed_twice_is_refused(planner, make_engine, key, params, follow_cursor, calls,
                                               duplicate):
    engine = make_engine(server=lambda c, cursor: {"meta": {"next_cursor": "n"}})
    run = planner.gather_pages(engine, "funds.nav", symbols=["A"], params=params, key=key,
                               follow_cursor=follow_cursor)
    if duplicate is None:
        await run
    else:
        with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{duplicate}'"):
            await run
    assert engine.handshakes == 1 and len(engine.calls) == calls
    if calls:
        assert engine.calls[0][1] == {key: "A", **params}


async def test_non_text_keyword_is_refused(planner, make_engine):
    engine = make_engine()
    with pytest.raises(TypeError, match="keywords must be strings"):
        await planner.gather_pages(engine, "x", symbols=["A"], params={1: 2})
    assert engine.calls == []


async def test_pages_for_chunk_directly(planner, make_engine, chain_of):
    engine = make_engine(server=chain_of(2))
    pages = await planner._pages_for_chunk(engine, "funds.nav", key="funds", group=["A", "B"], params={},
                                           follow_cursor=1)
    assert [kw for _, kw in engine.calls] == [{"funds": "A,B"}, {"funds": "A,B", "cursor": "c1"}]
    assert [p["data"] for p in pages] == [["A,B", 1], ["A,B", 2]]
    with pytest.raises(TypeError, match="'group'.*expected list, got tuple"):
        planner._pages_for_chunk(engine, "funds.nav", key="funds", group=("A",), params={}, follow_cursor=False)
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'follow_cursor'"):
        planner._pages_for_chunk(engine, "funds.nav", key="funds", group=["A"], params={})


async def test_da_di_het_is_looked_up_at_each_use(planner, make_engine, chain_of, monkeypatch):
    marker = [{"done": True}]
    monkeypatch.setattr(planner, "_da_di_het", lambda pages: marker)
    engine = make_engine(server=chain_of(2))
    pages, _ = await fetch(planner, engine)
    assert pages is marker


def test_da_di_het_clears_truncated_in_new_dicts(planner):
    plain = {"data": 1, "meta": {"next_cursor": None}}
    falsy = {"data": 2, "meta": {"truncated": 0}}
    bare = {"data": 3}
    cut = {"data": 4, "meta": {"truncated": "yes", "next_cursor": None}}
    pages = [plain, falsy, bare, cut]
    before = copy.deepcopy(pages)
    out = planner._da_di_het(pages)
    assert out[0] is plain and out[1] is falsy and out[2] is bare
    assert out[3] == {"data": 4, "meta": {"truncated": False, "next_cursor": None}}
    assert out[3] is not cut and out[3]["meta"] is not cut["meta"]
    assert pages == before and out is not pages
    assert planner._da_di_het(pages=[]) == []
    with pytest.raises(TypeError, match="'pages'.*expected list, got tuple"):
        planner._da_di_het(tuple(pages))
