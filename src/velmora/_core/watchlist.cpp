// velmora._core.watchlist
//
// The stateless functions around the eight watchlist operations: the checks
// and normalisation of their keyword arguments, the answer to an addition of
// no symbols without a request, and the shaping of each response into what
// the user receives (records, a table, or the written symbols with a warning
// for the refused ones).
#include <vm/vm.hpp>

#include <span>

namespace {

using namespace vm::prelude;

// --- text helpers ------------------------------------------------------------

// A method of the built-in str called on a str or on an instance of a
// subclass, so that a subclass cannot change how a text is cleaned; the
// result is a plain str.
Ref str_method(Handle text, vm::Name method) {
  if (vm::is_str(text)) return vm::call_method(text, method);
  return vm::call(vm::getattr(vm::type_object(&PyUnicode_Type), method), text);
}
Ref stripped(Handle text) { return str_method(text, "strip"_n); }
Ref code_of(Handle text) { return str_method(stripped(text), "upper"_n); }
bool is_empty(Handle text) { return vm::len(text) == 0; }

[[noreturn]] void refuse(Handle message) { vm::raise(vm::call(vm::global("ValidationError"_n), message)); }
[[noreturn]] void mismatch(Handle message) { vm::raise(vm::call(vm::global("SchemaMismatchError"_n), message)); }

// --- arguments -----------------------------------------------------------------

// Each keyword argument through its normaliser, when it has one.
Ref normalize(Handle kwargs) {
  Ref normalizers = vm::global("_NORMALIZERS"_n);
  Ref result = vm::dict();
  for (Ref& entry : vm::iterate(vm::call_method(kwargs, "items"_n))) {
    auto [key, value] = vm::unpack_pair(entry);
    Ref normalizer = vm::mapping_get(normalizers, key);
    vm::dict_set(result, key, normalizer.is_none() ? value.ref() : vm::call(normalizer, value));
  }
  return result;
}

// An addition of no symbols is answered without a request.
Ref short_circuit(Handle op_id, Handle kwargs) {
  if (vm::contains(vm::global("_KHONG_CAN_HOI"_n), op_id)) {
    Ref symbols = vm::mapping_get(kwargs, "symbols"_n);
    if (PyList_Check(symbols.ptr()) && vm::len(symbols) == 0) return vm::tuple(true, vm::list());
  }
  return vm::tuple(false, vm::none());
}

// An int as a plain int of the same value: an instance of a subclass goes
// through int's own conversion, so the subclass's __int__ is not consulted.
Ref plain_int(Handle value) {
  if (vm::is_int(value)) return value.ref();
  return vm::call(vm::getattr(vm::type_object(&PyLong_Type), "__int__"_n), value);
}

// A positive int, as a plain int.
Ref _watchlist_id(Handle value) {
  if (vm::is_bool(value) || !PyLong_Check(value.ptr())) {
    refuse(vm::text("`watchlist_id` phải là số nguyên, nhận được ", vm::type_name(value.type()),
                  ". Lấy nó từ `client.watchlist.list()`."));
  }
  Ref plain = plain_int(value);
  if (vm::lt(plain, vm::int_(1))) {
    refuse(vm::text("`watchlist_id` phải là số nguyên dương, nhận được ", plain, "."));
  }
  return plain;
}

// A str that is not blank.
Ref _name(Handle value) {
  if (!PyUnicode_Check(value.ptr())) refuse(vm::text("`name` phải là chuỗi, nhận được ", vm::type_name(value.type()), "."));
  if (is_empty(stripped(value))) {
    refuse(vm::str("`name` không được rỗng. Danh mục nào cũng cần một cái tên để bạn nhận ra nó trên web."));
  }
  return value.ref();  // the blanks around an accepted name are kept
}

// One symbol, stripped and upper-cased.
Ref _symbol(Handle value) {
  if (PyUnicode_Check(value.ptr())) {
    Ref code = code_of(value);
    if (!is_empty(code)) return code;
  }
  refuse(vm::str("`symbol` phải là một mã chứng khoán, ví dụ `\"HPG\"`."));
}

// Refuses a value that is neither a symbol nor a sequence of symbols.
[[noreturn]] void refuse_symbols_type(Handle received) {
  refuse(vm::text("`symbols` phải là một mã, nhiều mã cách nhau bằng dấu phẩy, hoặc một dãy mã. Nhận được ",
                vm::type_name(received.type()), "."));
}

// The distinct symbols of a comma-separated text or of an iterable, in
// order of first appearance, stripped and upper-cased.
Ref _symbols(Handle value) {
  Ref items;
  if (PyUnicode_Check(value.ptr())) {
    items = vm::call(vm::getattr(vm::type_object(&PyUnicode_Type), "split"_n), value, ","_n);  // only commas cut
  } else {
    // Bytes would give one numeric code per byte: refused like any non-sequence.
    if (vm::is_bytes_like(value) || !vm::isinstance(value, vm::global("Iterable"_n))) refuse_symbols_type(value);
    items = vm::check(PySequence_List(value.ptr()));  // an iterator is consumed once, here
  }
  Ref codes = vm::dict();  // insertion-ordered set: a repeat keeps its first place
  Py_ssize_t n = vm::len(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = vm::check(PySequence_GetItem(items.ptr(), i));
    // None would become the code "NONE", and bytes "B'HPG'": neither is a code.
    if (item.is_none() || vm::is_bytes_like(item)) refuse_symbols_type(item);
    Ref code = code_of(vm::is_str(item) ? item : vm::str_of(item));
    if (!is_empty(code)) vm::dict_set(codes, code, vm::none());
  }
  if (n > 0 && vm::len(codes) == 0) {
    refuse(vm::str("`symbols` không chứa mã nào dùng được. Bỏ trống hẳn nếu bạn muốn một thao tác không mã nào."));
  }
  return vm::check(PyDict_Keys(codes.ptr()));
}

// --- responses -----------------------------------------------------------------

// The response through the shaper of its operation.
Ref shape(Handle op_id, Handle payload) {
  Ref shaper = vm::getitem(vm::global("_SHAPES"_n), op_id);  // KeyError(op_id) for another id
  return vm::call(shaper, payload, op_id);
}

// The payload when it is a mapping with a `data` list; anything else is a
// SchemaMismatchError that names what arrived.
Ref _envelope(Handle payload) {
  bool is_mapping = PyDict_Check(payload.ptr());
  if (is_mapping && PyList_Check(vm::mapping_get(payload, "data"_n).ptr())) return payload.ref();
  Ref received;
  if (is_mapping) {
    Ref keys = vm::check(PySequence_List(payload.ptr()));
    vm::check_int(PyList_Sort(keys.ptr()));
    received = vm::repr(keys);
  } else {
    received = vm::type_name(payload.type());
  }
  mismatch(vm::text("Response không đúng hình dạng envelope: thiếu mảng `data`. Nhận được ", received,
                  ". Thường là do `base_url` đang trỏ tới một API khác — hãy kiểm tra `VELMORA_BASE_URL`."));
}

// The rows of a payload that passed _envelope.
Ref rows_of(Handle payload) {
  Ref envelope = vm::call(vm::global("_envelope"_n), payload);
  return vm::mapping_get(envelope, "data"_n);
}

// dict(row): a shallow copy, as the dict constructor makes it.
Ref copy_row(Handle row) {
  if (vm::is_dict(row)) return vm::check(PyDict_Copy(row.ptr()));
  return vm::call(vm::type_object(&PyDict_Type), row);
}

// A copy of every row.
Ref _rows(Handle payload, Handle) {
  Ref data = rows_of(payload);
  Ref out = vm::list();
  for (Ref& row : vm::iterate(data)) vm::append(out, copy_row(row));
  return out;
}

// A copy of the only row; another number of rows is a SchemaMismatchError.
Ref _one(Handle payload, Handle) {
  Ref data = rows_of(payload);
  Py_ssize_t n = vm::len(data);
  if (n != 1) {
    mismatch(vm::text("Thao tác này phải trả về đúng một danh mục, nhận được ", n, " dòng."));
  }
  return copy_row(vm::check(PySequence_GetItem(data.ptr(), 0)));
}

// Operations whose answer the user does not receive.
void _nothing(Handle, Handle) {}

// The rows as a table of the operation's dataset.
Ref _frame(Handle payload, Handle op_id) {
  Ref resolve_op = vm::import_from("velmora._core.endpoints.registry"_n, "resolve_op"_n);
  Ref frame = vm::import_from("velmora._core.normalize"_n, "frame"_n);
  Ref dataset = vm::getattr(vm::call(resolve_op, op_id), "dataset"_n);
  if (dataset.is_none()) {
    Ref message = vm::text("`", op_id, "` không khai dataset nào nên không dựng được bảng.");
    vm::raise(vm::call(Handle(PyExc_ValueError), message));
  }
  Ref envelope = vm::call(vm::global("_envelope"_n), payload);
  Ref envelopes = vm::list();
  vm::append(envelopes, envelope);
  return vm::call_method(frame, "build"_n, dataset, envelopes);
}

// The written symbols; the refused ones, with the reason of each, go into
// one PartialDataWarning.
Ref _slots(Handle payload, Handle op_id) {
  Ref envelope = vm::call(vm::global("_envelope"_n), payload);
  Ref written = vm::list();
  for (Ref& row : vm::iterate(vm::mapping_get(envelope, "data"_n))) {
    vm::append(written, vm::str_of(vm::getitem(row, "symbol"_n)));  // a str stays itself
  }
  Ref errors = vm::mapping_get(envelope, "errors"_n);
  if (!vm::truthy(errors)) return written;

  Ref catalog = vm::import_from("velmora._core.errors"_n, "catalog"_n);
  Ref entries = vm::check(PySequence_List(vm::call_method(errors, "items"_n).ptr()));
  vm::check_int(PyList_Sort(entries.ptr()));  // by symbol
  Ref details = vm::list();
  for (Ref& entry : vm::iterate(entries)) {
    auto [symbol, error] = vm::unpack_pair(entry);
    Ref why = vm::call_method(catalog, "build_symbol_error"_n, symbol, error);
    vm::append(details, vm::text(symbol, ": ", why));
  }
  Ref detail = vm::join("; ", details);
  Py_ssize_t count = vm::len(entries);
  Ref message = vm::equal(op_id, "watchlist.replace"_n)
                    ? vm::text(count, " mã mới không thêm được vào danh mục: ", detail,
                             ". Những mã vốn đã có trong danh mục thì không bị đụng tới — danh mục bây giờ gồm "
                             "đúng danh sách vừa trả về.")
                    : vm::text(count, " mã không ghi được vào danh mục: ", detail,
                             ". Những mã còn lại đã được ghi bình thường.");
  Ref warn = vm::getattr(vm::global("warnings"_n), "warn"_n);
  vm::call_with(warn, vm::tuple(message, vm::global("PartialDataWarning"_n)), vm::kwargs("stacklevel"_n, 7));
  return written;
}

// --- module --------------------------------------------------------------------

struct Binding {
  const char* key;
  const char* function;  // a function of this module
};

constexpr Binding kNormalizers[] = {
    {"watchlist_id", "_watchlist_id"},
    {"name", "_name"},
    {"symbol", "_symbol"},
    {"symbols", "_symbols"},
};

constexpr Binding kShapes[] = {
    {"watchlist.list", "_rows"},      {"watchlist.create", "_one"},  {"watchlist.rename", "_one"},
    {"watchlist.delete", "_nothing"}, {"watchlist.symbols", "_frame"}, {"watchlist.add", "_slots"},
    {"watchlist.replace", "_slots"},  {"watchlist.remove", "_nothing"},
};

Ref table(std::span<const Binding> bindings) {
  Ref d = vm::dict();
  for (const Binding& b : bindings) vm::dict_set(d, vm::name(b.key), vm::global(vm::name(b.function)));
  return d;
}

void exec(vm::Module& m) {
  m.import_module("warnings");
  m.import_names("collections.abc", {"Callable", "Iterable"});
  m.import_names("typing", {"Any", "Final"});
  m.import_names("velmora.exceptions", {"PartialDataWarning", "SchemaMismatchError", "ValidationError"});

  m.def<normalize>("normalize(kwargs: dict[str, Any]) -> dict[str, Any]",
                   "Checks and normalises the keyword arguments of a watchlist call.");
  m.def<short_circuit>("short_circuit(op_id: str, kwargs: dict[str, Any]) -> tuple[bool, list[str] | None]",
                       "(True, result) when the call needs no request, else (False, None).");
  m.def<_watchlist_id>("_watchlist_id(value: Any) -> int");
  m.def<_name>("_name(value: Any) -> str");
  m.def<_symbol>("_symbol(value: Any) -> str");
  m.def<_symbols>("_symbols(value: Any) -> list[str]");
  m.def<shape>("shape(op_id: str, payload: Any) -> Any",
               "Turns the decoded response of a watchlist operation into the user's result.");
  m.def<_envelope>("_envelope(payload: Any) -> dict[str, Any]");
  m.def<_rows>("_rows(payload: Any, _op_id: str) -> list[dict[str, Any]]");
  m.def<_one>("_one(payload: Any, _op_id: str) -> dict[str, Any]");
  m.def<_nothing>("_nothing(_payload: Any, _op_id: str) -> None");
  m.def<_frame>("_frame(payload: Any, op_id: str) -> Any");
  m.def<_slots>("_slots(payload: Any, op_id: str) -> list[str]");

  m.add("_NORMALIZERS", table(kNormalizers));
  Ref no_request = vm::frozenset(vm::tuple(vm::name("watchlist.add")));
  m.add("_KHONG_CAN_HOI", no_request);
  m.add("_SHAPES", table(kShapes));
}

}  // namespace

VELMORA_MODULE(watchlist, exec, "Checks the arguments of the watchlist operations and shapes their responses.")
