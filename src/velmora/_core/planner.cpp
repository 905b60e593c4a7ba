// velmora._core.planner
//
// Turns an operation's key argument into requests: normalises the codes,
// cuts them into chunks of the server's per-request limit, fetches the
// chunks concurrently under a semaphore and follows continuation cursors
// up to a page cap.  The engine that is handed in makes every request.
#include <vm/vm.hpp>

#include <algorithm>

namespace {

using namespace vm::prelude;

[[noreturn]] void refuse(Ref message) { vm::raise(vm::call(vm::global("ValidationError"_n), message)); }

// "`symbols` phải là chuỗi hoặc danh sách chuỗi, nhận được bytes."
[[noreturn]] void refuse_kind(Handle name, Handle received) {
  Ref tn = vm::type_name(received.type());
  refuse(vm::text("`", name, "` phải là chuỗi hoặc danh sách chuỗi, nhận được ", tn, "."));
}

// --- symbol lists --------------------------------------------------------------

// Strips a part, upper-cases it when asked, and records it once.
void record(Handle codes, Handle part, bool upper) {
  Ref code = vm::call_method(part, "strip"_n);
  if (upper) code = vm::call_method(code, "upper"_n);
  if (!vm::truthy(code)) return;
  if (!vm::contains(codes, code)) vm::dict_set(codes, code, vm::none());
}

// The distinct codes of a comma-separated text or of an iterable, in order
// of first appearance; none at all, or more than `limit`, is refused.
Ref normalize_symbols(Handle value, Handle name, Handle limit, bool upper) {
  Ref codes = vm::dict();  // insertion-ordered set of the codes
  if (PyUnicode_Check(value.ptr())) {
    Ref parts = vm::call_method(value, "split"_n, ","_n);
    for (Ref& part : vm::iterate(parts)) record(codes, part, upper);
  } else {
    if (vm::is_bytes_like(value) || !vm::isinstance(value, vm::global("Iterable"_n))) refuse_kind(name, value);
    for (Ref& item : vm::iterate(value)) {
      if (item.is_none() || vm::is_bytes_like(item)) refuse_kind(name, item);
      record(codes, vm::is_str(item) ? item : vm::str_of(item), upper);
    }
  }

  Py_ssize_t count = vm::len(codes);
  if (count == 0) {
    Ref examples = vm::global("_KEY_EXAMPLES"_n);
    Ref fallback = vm::getitem(examples, "symbols"_n);
    Ref pair = vm::call_method(examples, "get"_n, name, fallback);
    Ref first = vm::getitem(pair, vm::int_(0));
    Ref second = vm::getitem(pair, vm::int_(1));
    refuse(vm::text("`", name, "` rỗng. Ví dụ: `", name, "=", first, "` hoặc `", name, "=", second, "`."));
  }
  Ref result = vm::check(PyDict_Keys(codes.ptr()));
  if (!limit.is_none() && vm::gt(vm::int_(count), limit)) {
    Ref joined = vm::join(", ", result);
    refuse(vm::text("`", name, "` nhận nhiều nhất ", limit, " mã cho mỗi lời gọi, nhận được ", count, ": ", joined,
                  ". Đây **không** phải hạn mức của gói dịch vụ mà là hình dạng của endpoint: bảng tick nặng 13 GB "
                    "và một phiên của một mã đã là hàng chục nghìn dòng. Hãy gọi nhiều lần, mỗi lần một mã."));
  }
  return result;
}

// The symbols cut into lists of `size`, or of the fallback size when `size`
// is missing or not positive.
Ref chunk(Handle symbols, Handle size) {
  bool usable = !size.is_none() && vm::gt(size, vm::int_(0));
  Ref step_obj = usable ? size.ref() : vm::global("_FALLBACK_CHUNK"_n);
  // A size beyond the address space is one chunk: clip it instead of overflowing.
  Py_ssize_t step = vm::check_size(PyNumber_AsSsize_t(step_obj.ptr(), nullptr));
  if (step <= 0) vm::raise(PyExc_ValueError, "chunk size must be positive, got %zd", step);

  Py_ssize_t n = vm::len(symbols);
  Ref groups = vm::list();
  for (Py_ssize_t i = 0; i < n; i += std::min(step, n - i)) {
    vm::append(groups, vm::check(PyList_GetSlice(symbols.ptr(), i, i + std::min(step, n - i))));
  }
  return groups;
}

// --- pages -----------------------------------------------------------------------

Ref as_dict(Handle v) { return vm::call(vm::type_object(&PyDict_Type), v); }

// The engine's answer as a page: a shallow copy of a mapping.  Anything else
// (null, a number, a text, a list of rows, even a list of key/value pairs) is
// not an envelope and is refused before anything is read from it.
Ref page_of(Handle answer) {
  if (!PyDict_Check(answer.ptr()) && !vm::isinstance(answer, vm::global("Mapping"_n))) {
    Ref received = vm::type_name(answer.type());
    vm::raise(vm::call(vm::global("SchemaMismatchError"_n),
                       vm::text("Response không đúng hình dạng envelope: thiếu mảng `data`. Nhận được ", received,
                                ". Thường là do `base_url` đang trỏ tới một API khác — hãy kiểm tra "
                                "`VELMORA_BASE_URL`.")));
  }
  return as_dict(answer);
}

// A page's "meta", or a new empty mapping when it is missing or falsy.
Ref meta_of(Handle page) {
  Ref meta = vm::mapping_get(page, "meta"_n);
  return vm::truthy(meta) ? meta : vm::dict();
}

// How the interpreter names a callable in its call errors: "mod.Engine.call()".
Ref function_str(Handle fn) {
  Ref qualname = vm::getattr_opt(fn, "__qualname__"_n);
  if (!qualname) return vm::str_of(fn);
  Ref module = vm::getattr_opt(fn, "__module__"_n);
  if (module && !module.is_none() && !vm::equal(module, "builtins"_n)) {
    return vm::format("%S.%S()", module.ptr(), qualname.ptr());
  }
  return vm::format("%S()", qualname.ptr());
}

// Adds one keyword of an engine call, refusing a keyword passed twice.
void add_keyword(Handle kwargs, Handle fn, Handle key, Handle value) {
  if (!PyUnicode_Check(key.ptr())) {
    vm::raise(PyExc_TypeError, "%U keywords must be strings", function_str(fn).ptr());
  }
  if (vm::contains(kwargs, key)) {
    vm::raise(PyExc_TypeError, "%U got multiple values for keyword argument '%U'", function_str(fn).ptr(),
              key.ptr());
  }
  vm::dict_set(kwargs, key, value);
}

// engine.call(op_id, <key>=codes, [cursor=cursor,] **params): the awaitable of one page.
Ref request_page(Handle engine, Handle op_id, Handle key, Handle codes, Handle cursor, Handle params) {
  Ref fn = vm::getattr(engine, "call"_n);
  Ref kwargs = vm::dict();
  vm::dict_set(kwargs, key, codes);
  if (cursor) add_keyword(kwargs, fn, "cursor"_n, cursor);
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(params.ptr(), &pos, &k, &v)) {
    Ref name = Ref::borrow(k), value = Ref::borrow(v);  // kept while comparing keys
    add_keyword(kwargs, fn, name, value);
  }
  return vm::call_with(fn, vm::tuple(op_id), kwargs);
}

// Warns that a chunk's pages stop early and marks its last page as truncated.
Ref cut_short(Handle pages) {
  Py_ssize_t n = vm::len(pages);
  Ref warnings = vm::import("warnings"_n);
  Ref category = vm::import_from("velmora.exceptions"_n, "DataQualityWarning"_n);
  Ref message = vm::text("Phân trang dừng sau ", n,
                         " trang mà server vẫn báo còn dữ liệu. Bảng trả về là một phần, không phải toàn bộ khoảng "
                         "bạn hỏi — hãy thu hẹp khoảng thời gian hoặc chia nhỏ danh sách.");
  vm::call_with(vm::getattr(warnings, "warn"_n), vm::tuple(message, category), vm::kwargs("stacklevel"_n, 2));

  Ref last_page = as_dict(vm::getitem(pages, vm::int_(n - 1)));
  Ref meta = as_dict(meta_of(last_page));
  vm::setitem(meta, "truncated"_n, vm::boolean(true));
  vm::setitem(last_page, "meta"_n, meta);
  Ref out = vm::check(PyList_GetSlice(pages.ptr(), 0, n - 1));
  vm::append(out, last_page);
  return out;
}

// The chain was walked to its end: no page of it is truncated.
Ref _da_di_het(Handle pages) {
  Ref out = vm::list();
  for (Ref& page : vm::iterate(pages)) {
    Ref meta = meta_of(page);
    if (!vm::truthy(vm::mapping_get(meta, "truncated"_n))) {
      vm::append(out, page);
      continue;
    }
    Ref complete = as_dict(meta);
    vm::setitem(complete, "truncated"_n, vm::boolean(false));
    Ref copy = as_dict(page);
    vm::setitem(copy, "meta"_n, complete);
    vm::append(out, copy);
  }
  return out;
}

// What a text cursor of the chain is followed by: the cursor itself when it
// is text, else its text form.
Ref cursor_text(Handle cursor) { return PyUnicode_Check(cursor.ptr()) ? cursor.ref() : vm::str_of(cursor); }

// The pages of one chunk: the first one, then, when asked, those its
// continuation cursors lead to, until a cursor repeats or the page cap.
// What the frame keeps across an engine call (the pages, the cursors
// followed, the cursor in use) is held where the collector sees it: an
// engine's objects may lead back to the task running this coroutine.
Task _pages_for_chunk(Handle engine, Handle op_id, Handle key, Handle group, Handle params, bool follow_cursor) {
  Ref codes = vm::join(","_n, group);  // an exact str
  vm::Held pages = vm::list();
  vm::append(pages, page_of(co_await request_page(engine, op_id, key, codes, {}, params)));
  if (!follow_cursor) co_return pages;

  vm::Held followed = vm::set();  // cursor texts already followed
  for (;;) {
    Py_ssize_t n = vm::len(pages);
    vm::Held text;
    {
      Ref cursor = vm::mapping_get(meta_of(vm::getitem(pages, vm::int_(n - 1))), "next_cursor"_n);
      if (!vm::truthy(cursor)) co_return vm::call(vm::global("_da_di_het"_n), pages);
      text = cursor_text(cursor);
    }
    if (vm::contains(followed, text) || vm::ge(vm::int_(n), vm::global("_MAX_PAGES"_n))) co_return cut_short(pages);
    vm::set_add(followed, text);
    vm::append(pages, page_of(co_await request_page(engine, op_id, key, codes, text, params)));
  }
}

// --- gathering ---------------------------------------------------------------------

// _pages_for_chunk(engine, op_id, key=..., group=..., params=..., follow_cursor=...):
// the awaitable of one chunk, through the module attribute.  The arguments
// are built and dropped here, so that the awaiting frame keeps none of them.
Ref pages_for_chunk(Handle engine, Handle op_id, Handle key, Handle group, Handle params, Handle follow_cursor) {
  return vm::call_with(
      vm::global("_pages_for_chunk"_n), vm::tuple(engine, op_id),
      vm::kwargs("key"_n, key, "group"_n, group, "params"_n, params, "follow_cursor"_n, follow_cursor));
}

// One chunk of gather_pages: holds a permit of the call's semaphore for all
// of the chunk's pages; the permit goes back whatever ends the chunk
// (cancellation included).  The coroutine object owns the arguments.
Task _one(Handle group, Handle semaphore, Handle engine, Handle op_id, Handle key, Handle params,
          Handle follow_cursor) {
  co_return co_await vm::async_with(semaphore.ref(), [&](Handle) -> Task {
    co_return co_await pages_for_chunk(engine, op_id, key, group, params, follow_cursor);
  });
}

// The chunks of the symbols at the server's per-request limit, which the
// handshake's "limits" give.
Ref groups_for(Handle handshake, Handle symbols) {
  Ref limits = vm::call_method(handshake, "get"_n, "limits"_n);
  if (!vm::truthy(limits)) limits = vm::dict();
  return vm::call(vm::global("chunk"_n), symbols, vm::call_method(limits, "get"_n, "max_symbols_per_request"_n));
}

// asyncio.gather of one `_one` per chunk, under a semaphore of the
// engine's concurrency: the awaitable of the chunks' pages, in chunk order.
Ref gather_chunks(Handle engine, Handle op_id, Handle groups, Handle params, Handle key, Handle follow_cursor) {
  Ref asyncio = vm::global("asyncio"_n);
  Ref setting = vm::getattr(vm::getattr(engine, "config"_n), "max_concurrency"_n);
  Ref permits = vm::int_(1);
  if (vm::gt(setting, permits)) permits = setting;
  Ref semaphore = vm::call(vm::getattr(asyncio, "Semaphore"_n), permits);

  Ref one = vm::make_function<_one>(
      "async _one(group: list[str], semaphore, engine, op_id, key, params, follow_cursor) -> list[dict[str, Any]]",
      nullptr, "gather_pages.<locals>"_n);
  Ref chunks = vm::list();
  for (Ref& group : vm::iterate(groups)) {
    vm::append(chunks, vm::call(one, group, semaphore, engine, op_id, key, params, follow_cursor));
  }
  return vm::call_with(vm::getattr(asyncio, "gather"_n), vm::check(PyList_AsTuple(chunks.ptr())));
}

// The pages of every chunk of the symbols, in chunk order: a single chunk in
// the caller's task, several concurrently under a semaphore of the
// engine's concurrency.  Only the awaitables are kept across the awaits.
Task gather_pages(Handle engine, Handle op_id, Handle symbols, Handle params, Handle key, Handle follow_cursor) {
  Ref groups = groups_for(co_await vm::call_method(engine, "ensure_handshake"_n), symbols);

  // One chunk runs in the caller's own task.
  if (vm::len(groups) == 1) {
    Ref single = pages_for_chunk(engine, op_id, key, vm::getitem(groups, vm::int_(0)), params, follow_cursor);
    groups.reset();
    co_return co_await std::move(single);
  }

  Ref gathering = gather_chunks(engine, op_id, groups, params, key, follow_cursor);
  groups.reset();
  Ref per_chunk = co_await std::move(gathering);

  Ref pages = vm::list();
  for (Ref& chunk_pages : vm::iterate(per_chunk)) {
    for (Ref& page : vm::iterate(chunk_pages)) vm::append(pages, page);
  }
  co_return pages;
}

// --- module ------------------------------------------------------------------------

// Examples shown when a key argument leaves no code, by key-parameter name.
struct KeyExample {
  const char* key;
  const char* first;
  const char* second;
};
constexpr KeyExample kKeyExamples[] = {
    {"symbols", "'HPG,VCB'", "['HPG', 'VCB']"},
    {"symbol", "'HPG'", "'VN30F1M'"},
    {"icb", "'8600,3570'", "['8600', '3570']"},
    {"codes", "'gia_vang_giao_ngay_daily,ty_gia_trung_tam_daily'",
     "['ty_gia_trung_tam_daily', 'gia_vang_giao_ngay_daily']"},
    {"funds", "'VESAF,VCBF-BCF'", "['VESAF', 'VCBF-BCF']"},
    {"fund", "'VESAF'", "'1234'"},
};

void exec(vm::Module& m) {
  m.import_module("asyncio");
  m.import_names("collections.abc", {"Iterable", "Mapping", "Sequence"});
  m.import_name("typing", "Any");
  m.import_names("velmora.exceptions", {"SchemaMismatchError", "ValidationError"});

  m.add("_FALLBACK_CHUNK", 20);
  Ref examples = vm::dict();
  for (const KeyExample& e : kKeyExamples) {
    vm::dict_set(examples, vm::name(e.key), vm::tuple(e.first, e.second));
  }
  m.add("_KEY_EXAMPLES", examples);
  m.add("_MAX_PAGES", 200);

  m.def<normalize_symbols>(
      "normalize_symbols(value, *, name: str = 'symbols', limit: int | None = None, upper: bool = True) -> list[str]");
  m.def<chunk>("chunk(symbols: list[str], size: int | None) -> list[list[str]]");
  m.def<gather_pages>(
      "async gather_pages(engine: Any, op_id: str, *, symbols: list[str], params: dict[str, Any], "
      "key: str = 'symbols', follow_cursor: bool = False) -> list[dict[str, Any]]");
  m.def<_pages_for_chunk>(
      "async _pages_for_chunk(engine: Any, op_id: str, *, key: str, group: list[str], params: dict[str, Any], "
      "follow_cursor: bool) -> list[dict[str, Any]]");
  m.def<_da_di_het>("_da_di_het(pages: list[dict[str, Any]]) -> list[dict[str, Any]]");
}

}  // namespace

VELMORA_MODULE(planner, exec, "Turns an operation's symbols into chunked, paginated requests and gathers their pages.")
