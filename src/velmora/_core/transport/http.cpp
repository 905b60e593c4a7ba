// velmora._core.transport.http
//
// The transport through which the core sends its logical requests to the
// market-data API.  A `Transport` owns one httpx AsyncClient (fixed request
// headers, per-attempt timeouts, the CA bundle, redirects never followed), a
// token bucket and a circuit breaker.  Its coroutine `request` runs one
// logical request as a series of attempts inside the request's deadline:
// before each attempt it asks the breaker and waits in the bucket, after
// each failed attempt it asks the retry policy whether to sleep and try
// again, and every failure reaches the caller as one of the package's
// errors.
//
// The API key travels only in the X-API-Key header.  Texts taken from the
// HTTP client's errors are cleaned of it before they go into a message, and
// so are the arguments, text attributes and requests of the exceptions
// chained as causes, an error body before the catalogue quotes (and clips)
// it, and the request id of an answer (a server may echo the request's
// headers there), so no message, attribute, pickle or printed traceback of
// a failed request shows it.  The HTTP client's own log records, which may
// quote what the server sent, pass through a filter that conceals the key
// of every live transport.
//
// Every module-level name (the clock module, httpx, the retry policy, the
// error catalogue, the exception classes, `_decode`, `_safe_json`) is looked
// up in the module namespace at each use.
#include <vm/vm.hpp>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

using namespace vm::prelude;

// ---------------------------------------------------------------------------
// Fixed values
// ---------------------------------------------------------------------------

constexpr double kConnectTimeout = 10.0;  // seconds to establish a connection
constexpr long long kNoContent = 204;     // status whose body is not decoded
constexpr long long kServerFailure = 500; // statuses from here up count as breaker failures

// The request headers that follow X-API-Key and User-Agent.
constexpr vm::Named<const char*> kFixedHeaders[] = {
    {"Accept", "application/json"},
    {"Accept-Encoding", "gzip"},
    {"X-Velmora-Contract-Major", "1"},  // major version of the API contract
};

// Messages.
constexpr const char* kTimeoutHead = "Request hết thời gian chờ sau ";
constexpr const char* kTimeoutTail = "s.";
constexpr const char* kConnectionHead = "Không kết nối được tới ";
constexpr const char* kClosedInFlight = "transport đã đóng trong khi yêu cầu đang chạy; yêu cầu bị dừng.";
constexpr const char* kClosedBefore = "transport đã đóng; yêu cầu không được gửi đi.";
constexpr const char* kTlsHead = "Xác thực chứng chỉ TLS thất bại khi nối tới ";
constexpr const char* kTlsRootCause = ".\n  Nguyên nhân gốc: ";
constexpr const char* kTlsHint =
    "\n\n  Thường gặp khi máy bạn có proxy kiểm tra TLS hoặc phần mềm diệt virus chặn giữa kết nối."
    "\n  Trỏ tới CA bundle của tổ chức bạn:"
    "\n      velmora.client(ca_bundle='/duong/dan/ca.pem')"
    "\n      hoặc đặt biến môi trường VELMORA_CA_BUNDLE";
constexpr const char* kNotJson =
    "Server trả về dữ liệu không phải JSON hợp lệ. Kiểm tra xem có proxy nào chèn giữa không.";
constexpr const char* kBreakerNote =
    "\n\n  (Client đang tạm ngưng gọi để khỏi đâm vào một backend có vẻ đã hỏng — sẽ tự thăm dò lại sau vài "
    "giây. Lỗi trên là thất bại gần nhất.)";
constexpr const char* kBreakerOpen =
    "Backend đang không phản hồi (circuit breaker đang mở). Client sẽ tự thăm dò lại sau vài giây.";

constexpr const char* kUnbuildableHead = "Không tạo được yêu cầu tới ";
constexpr const char* kUnbuildableMiddle = " không gửi đi được (";
constexpr const char* kUnbuildableServer =
    " Đối số của lời gọi đã được kiểm tra trước khi gửi, nên giá trị này đến từ câu trả lời trước đó của server.";
constexpr const char* kUnbuildableTail = " Yêu cầu chưa được gửi đi.";
constexpr const char* kBodyCulprit = "nội dung JSON của yêu cầu";
constexpr const char* kPathCulprit = "đường dẫn của yêu cầu";

// The HTTP client's loggers.  Their records may quote what a server sent:
// the headers of a response, its reason phrase, the text of an error.
constexpr const char* kClientLoggers[] = {"httpx",           "httpcore.connection", "httpcore.http11",
                                          "httpcore.http2",  "httpcore.proxy",      "httpcore.socks"};

// What stands in a text for the API key.
constexpr const char* kConcealed = "***";
// How far the chain of causes and contexts of a client error is cleaned.
constexpr int kChainDepth = 32;

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// time.monotonic(), through the module's `time`.
double monotonic() { return vm::as_double(vm::call_method(vm::global("time"_n), "monotonic"_n)); }

Ref httpx_attr(Handle attr) { return vm::getattr(vm::global("httpx"_n), attr); }

// The forms in which a text may quote the key: the key itself, and the
// inside of the repr of the key and of its encoded bytes (how protocol
// errors quote a refused header value), longest first.
std::vector<Ref> key_forms(Handle key) {
  std::vector<Ref> forms;
  if (!PyUnicode_Check(key.ptr()) || vm::len(key) == 0) return forms;
  auto add = [&](Ref form) {
    if (vm::len(form) == 0) return;
    for (const Ref& f : forms) {
      if (vm::equal(f, form)) return;
    }
    forms.push_back(std::move(form));
  };
  add(key.ref());
  Ref text_repr = vm::repr(key);
  add(vm::check(PyUnicode_Substring(text_repr.ptr(), 1, vm::len(text_repr) - 1)));
  for (const char* encoding : {"utf-8", "latin-1"}) {
    Ref encoded = Ref::steal(PyUnicode_AsEncodedString(key.ptr(), encoding, "strict"));
    if (!encoded) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) vm::throw_current();
      PyErr_Clear();
      continue;
    }
    Ref bytes_repr = vm::repr(encoded);
    add(vm::check(PyUnicode_Substring(bytes_repr.ptr(), 2, vm::len(bytes_repr) - 1)));
  }
  std::stable_sort(forms.begin(), forms.end(), [](const Ref& a, const Ref& b) { return vm::len(a) > vm::len(b); });
  return forms;
}

// `text` with every quotation of the key replaced; a bytes object is
// cleaned of the forms' UTF-8 bytes.  Anything else is returned as it is,
// and so is a text shorter than every form (they come longest first).
Ref conceal(Ref text, const std::vector<Ref>& forms) {
  if (PyUnicode_Check(text.ptr())) {
    if (forms.empty() || vm::len(text) < vm::len(forms.back())) return text;
    for (const Ref& form : forms) {
      if (vm::contains(text, form)) text = vm::check(PyUnicode_Replace(text.ptr(), form.ptr(), vm::str(kConcealed).ptr(), -1));
    }
    return text;
  }
  if (!PyBytes_Check(text.ptr())) return text;
  for (const Ref& form : forms) {
    Ref encoded = vm::check(PyUnicode_AsEncodedString(form.ptr(), "utf-8", "surrogatepass"));
    if (vm::as_bytes(text).find(vm::as_bytes(encoded)) == std::string_view::npos) continue;
    text = vm::call_method(text, "replace"_n, encoded, vm::check(PyBytes_FromString(kConcealed)));
  }
  return text;
}

// The API key of the transport's settings; None when they have none.
Ref api_key(Handle self) {
  Ref key = vm::getattr_opt(vm::getattr(self, "_config"_n), "api_key"_n);
  return key ? key : vm::none();
}

// The API key of the transport's settings, as the forms to conceal.
std::vector<Ref> concealed_forms(Handle self) { return key_forms(api_key(self)); }

// `obj.name = value`, as far as the object takes it: an exception that will
// not take a new value keeps its own, and the failure being reported is not
// replaced.  Only an ordinary error of the assignment is passed over; an
// interruption (KeyboardInterrupt, SystemExit) goes on.
void set_if_taken(Handle obj, Handle name, Handle value) {
  try {
    vm::setattr(obj, name, value);
  } catch (Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

// A copy of the HTTP client's request `request` whose X-API-Key header
// reads "***" and whose other header values are cleaned of the key: the
// copy a pickle of it would give (its method, URL, headers and content),
// made as its class copies itself.  A request that will not be copied so
// is not kept: None.
Ref concealed_request(Handle request, const std::vector<Ref>& forms) {
  Ref copy;
  try {
    copy = vm::call_method(vm::import("copy"_n), "copy"_n, request);
  } catch (Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return vm::none();
  }
  Ref headers = vm::list();
  Ref concealed = vm::check(PyBytes_FromString(kConcealed));
  for (Ref& item : vm::iterate(vm::getattr(vm::getattr(request, "headers"_n), "raw"_n))) {
    auto [name, value] = vm::unpack_pair(item);
    bool key_header = vm::equal(vm::call_method(name, "lower"_n), vm::check(PyBytes_FromString("x-api-key")));
    vm::append(headers, vm::tuple(name, key_header ? concealed : conceal(value, forms)));
  }
  vm::setattr(copy, "headers"_n, vm::call(httpx_attr("Headers"_n), headers));
  return copy;
}

// What an exception keeps of the key in `value`, one of its arguments or
// attributes, cleaned: texts and bytes, the texts of a list (its notes), and
// a request of the HTTP client, copied with the key concealed.  `value`
// itself when it holds nothing to clean.
Ref cleaned_value(Ref value, const std::vector<Ref>& forms) {
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return conceal(std::move(value), forms);
  if (vm::is_list(value)) {
    for (Py_ssize_t i = 0; i < vm::len(value); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(value.ptr(), i));
      if (!item) vm::throw_current();
      Ref clean = conceal(item, forms);
      if (!clean.is(item)) vm::check_int(PyList_SetItem(value.ptr(), i, clean.release()));
    }
    return value;
  }
  if (vm::isinstance(value, httpx_attr("Request"_n))) return concealed_request(value, forms);
  return value;
}

// Cleans `exc` and the exceptions chained to it (causes and contexts) of the
// key, so that neither a printed traceback nor a pickle of the error, nor
// any of its attributes, shows it: their arguments, the values of their
// instance dicts (the package errors' message and request id, a JSON
// error's document, the HTTP client's request) and the object of a Unicode
// error (the bytes it could not decode).  Every exception of the walk is
// held by a reference of its own: an assignment may run Python code that
// unlinks it from the chain.
void conceal_in_chain(Handle exc, const std::vector<Ref>& forms) {
  if (forms.empty()) return;
  std::vector<Ref> seen;
  std::vector<Ref> pending{exc.ref()};
  while (!pending.empty() && static_cast<int>(seen.size()) < kChainDepth) {
    Ref e = std::move(pending.back());
    pending.pop_back();
    if (!e || !PyExceptionInstance_Check(e.ptr())) continue;
    if (std::any_of(seen.begin(), seen.end(), [&](const Ref& s) { return s.is(e); })) continue;
    seen.push_back(e);
    Ref args = vm::getattr(e, "args"_n);
    if (vm::is_tuple(args)) {
      Py_ssize_t n = vm::len(args);
      Ref cleaned = vm::check(PyTuple_New(n));
      bool changed = false;
      for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::borrow(PyTuple_GetItem(args.ptr(), i));
        Ref clean = cleaned_value(item, forms);
        changed = changed || !clean.is(item);
        vm::check_int(PyTuple_SetItem(cleaned.ptr(), i, clean.release()));
      }
      if (changed) set_if_taken(e, "args"_n, cleaned);
    }
    if (vm::isinstance(e, Handle(PyExc_UnicodeError))) {
      Ref object = vm::getattr_opt(e, "object"_n);
      if (object) {
        Ref clean = conceal(object, forms);
        if (!clean.is(object)) set_if_taken(e, "object"_n, clean);
      }
    }
    Ref own = vm::getattr_opt(e, "__dict__"_n);
    if (own && vm::is_dict(own)) {
      for (Ref& item : vm::iterate(vm::check(PyDict_Items(own.ptr())))) {
        auto [name, value] = vm::unpack_pair(item);
        Ref clean = cleaned_value(value, forms);
        if (!clean.is(value)) vm::dict_set(own, name, clean);
      }
    }
    if (Ref cause = Ref::steal(PyException_GetCause(e.ptr()))) pending.push_back(std::move(cause));
    if (Ref context = Ref::steal(PyException_GetContext(e.ptr()))) pending.push_back(std::move(context));
  }
}

// Conceals the key in every text of a decoded body: the texts of lists and
// the values of dicts are replaced in place, and a dict with a key that
// quotes it is refilled in its own order.  The value itself is returned, or
// its concealed copy when it is a text.  Only the containers of JSON (exact
// dicts and lists) are walked, each once and as they stand (a dict's values
// are replaced while it is walked, which leaves its keys as they are): a
// replaced decoder may hand back anything, cycles included.
Ref conceal_in_payload(Ref payload, const std::vector<Ref>& forms) {
  if (forms.empty()) return payload;
  if (PyUnicode_Check(payload.ptr())) return conceal(std::move(payload), forms);
  auto walked = [](Handle v) { return vm::is_list(v) || vm::is_dict(v); };
  std::vector<Ref> pending;
  if (walked(payload)) pending.push_back(payload);
  std::unordered_set<PyObject*> seen;  // each held by `payload` for the whole walk
  // The dict keys found not to quote the key: a decoder gives the rows of a
  // table one key object per name.  Each is held here, so no other object
  // takes its address during the walk.
  std::unordered_set<PyObject*> clean_keys;
  std::vector<Ref> held_keys;
  while (!pending.empty()) {
    Ref container = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(container.ptr()).second) continue;
    if (vm::is_list(container)) {
      // An item's replacement runs no Python code; the length is read at
      // each step all the same.
      for (Py_ssize_t i = 0; i < vm::len(container); ++i) {
        Ref item = Ref::borrow(PyList_GetItem(container.ptr(), i));
        if (!item) vm::throw_current();
        if (walked(item)) {
          pending.push_back(std::move(item));
        } else if (PyUnicode_Check(item.ptr())) {
          Ref clean = conceal(item, forms);
          if (!clean.is(item)) vm::check_int(PyList_SetItem(container.ptr(), i, clean.release()));
        }
      }
      continue;
    }
    bool key_quotes = false;
    Py_ssize_t at = 0;
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_value = nullptr;
    while (PyDict_Next(container.ptr(), &at, &borrowed_key, &borrowed_value)) {
      // Held for the step: concealing a text (of a subclass) may run code
      // that takes the entry out of the dict.
      Ref key = Ref::borrow(borrowed_key);
      Ref value = Ref::borrow(borrowed_value);
      if (!key_quotes && !clean_keys.contains(key.ptr())) {
        key_quotes = !conceal(key, forms).is(key);
        if (!key_quotes) {
          clean_keys.insert(key.ptr());
          held_keys.push_back(key);
        }
      }
      if (walked(value)) {
        pending.push_back(std::move(value));
      } else if (PyUnicode_Check(value.ptr())) {
        Ref clean = conceal(value, forms);
        if (!clean.is(value)) vm::dict_set(container, key, clean);
      }
    }
    if (!key_quotes) continue;
    Ref pairs = vm::check(PyDict_Items(container.ptr()));
    PyDict_Clear(container.ptr());
    for (Ref& item : vm::iterate(pairs)) {
      auto [k, v] = vm::unpack_pair(item);
      vm::dict_set(container, conceal(k, forms), v);
    }
  }
  return payload;
}

// Whether the JSON body `content` (its bytes) may decode to a text that
// quotes `key`.  A text decodes from its bytes as they stand but for its
// escapes, so a quotation whose characters no escape of the body spells
// shows in the bytes as the key itself; only escapes that spell a character
// of the key, or of its other forms (which differ from it by backslash
// escapes, when it has characters that a repr escapes), count.  A body of
// Vietnamese text escaped as \u1ea1 ..., or of HTML characters escaped as
// \u0026, \u003c, \u003e, cannot quote a key of letters and digits.  A body
// with a NUL byte is UTF-16 or UTF-32, which this test does not read: it
// may.
bool may_quote_key(Handle content, Handle key) {
  if (!PyBytes_Check(content.ptr()) || !PyUnicode_Check(key.ptr())) return true;
  std::string_view body = vm::as_bytes(content);
  // A NUL byte: the body is in another encoding than UTF-8 (UTF-16 or -32).
  if (body.find('\0') != std::string_view::npos) return true;
  Ref encoded = vm::check(PyUnicode_AsEncodedString(key.ptr(), "utf-8", "surrogatepass"));
  std::string_view needle = vm::as_bytes(encoded);
  if (std::search(body.begin(), body.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
      body.end()) {
    return true;
  }
  std::size_t at = body.find('\\');
  if (at == std::string_view::npos) return false;
  // The characters an escape may not spell: the key's, with the backslash
  // of its other forms, and any character beyond the basic plane (spelled
  // by a pair of surrogate escapes) when it has one.
  std::bitset<128> ascii;
  std::vector<Py_UCS4> wide;
  bool astral = false;
  for (Py_ssize_t i = 0, n = vm::len(key); i < n; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(key.ptr(), i);
    if (c < 0x80) {
      ascii.set(c);
      if (c < 0x20 || c == 0x7f || c == '\\' || c == '\'' || c == '"') ascii.set('\\');
    } else {
      ascii.set('\\');  // a bytes repr escapes it
      if (c >= 0x10000 || (c >= 0xd800 && c <= 0xdfff)) astral = true;
      else wide.push_back(c);
    }
  }
  auto spells = [&](Py_UCS4 c) {
    if (c < 0x80) return ascii.test(c);
    if (c >= 0xd800 && c <= 0xdfff) return astral;
    return std::find(wide.begin(), wide.end(), c) != wide.end();
  };
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (; at != std::string_view::npos && at + 1 < body.size(); at = body.find('\\', at)) {
    const char kind = body[at + 1];
    if (kind == 'u') {
      // Most escapes of a body are of letters beyond ASCII (Vietnamese),
      // which a key of ASCII characters does not have.
      const bool beyond_ascii = at + 3 >= body.size() || body[at + 2] != '0' || body[at + 3] != '0';
      if (beyond_ascii && wide.empty() && !astral) {
        at += 2;
        continue;
      }
      Py_UCS4 c = 0;
      for (std::size_t k = at + 2; k < at + 6; ++k) {
        int digit = k < body.size() ? hex(body[k]) : -1;
        if (digit < 0) return true;  // not JSON: the decoder will refuse it; may, all the same
        c = c * 16 + static_cast<Py_UCS4>(digit);
      }
      if (spells(c)) return true;
      at += 6;
      continue;
    }
    Py_UCS4 c = 0;
    switch (kind) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      default: return true;  // not JSON, as above
    }
    if (spells(c)) return true;
    at += 2;
  }
  return false;
}

// The verify setting of the client: the standard verification without a
// CA bundle; for a bundle path, an SSL context that trusts the bundle (a
// directory is read as a directory of certificates), as httpx itself
// builds one from a path; any other value is handed to httpx unchanged.
Ref verify_setting(Handle ca_bundle) {
  if (!vm::truthy(ca_bundle)) return vm::boolean(true);
  Ref os = vm::import("os"_n);
  if (!PyUnicode_Check(ca_bundle.ptr()) && !vm::isinstance(ca_bundle, vm::getattr(os, "PathLike"_n))) {
    return ca_bundle.ref();
  }
  Ref path = vm::call_method(os, "fspath"_n, ca_bundle);
  bool directory = vm::truthy(vm::call_method(vm::getattr(os, "path"_n), "isdir"_n, path));
  Ref create = vm::getattr(vm::import("ssl"_n), "create_default_context"_n);
  return vm::call_with(create, vm::tuple(), directory ? vm::kwargs("capath"_n, path) : vm::kwargs("cafile"_n, path));
}

// ---------------------------------------------------------------------------
// Transport: construction and single responses
// ---------------------------------------------------------------------------

Ref _decode(Handle response);

namespace transport {

// The HTTP client of a transport, configured from its settings.
Ref make_client(Handle config) {
  Ref base_url = vm::getattr(config, "base_url"_n);
  Ref timeout = vm::call_with(httpx_attr("Timeout"_n), vm::tuple(vm::getattr(config, "timeout"_n)),
                              vm::kwargs("connect"_n, kConnectTimeout));
  Ref api_key = vm::getattr(config, "api_key"_n);
  Ref user_agent = vm::concat({"velmora/", vm::str_of(vm::global("__version__"_n)), " python-httpx/",
                               vm::str_of(httpx_attr("__version__"_n))});
  Ref headers = vm::dict();
  vm::dict_set(headers, vm::str("X-API-Key"), api_key);
  vm::dict_set(headers, vm::str("User-Agent"), user_agent);
  for (const vm::Named<const char*>& h : kFixedHeaders) vm::dict_set(headers, vm::str(h.name), vm::str(h.value));
  Ref replacement = vm::getattr(config, "transport"_n);
  Ref verify = verify_setting(vm::getattr(config, "ca_bundle"_n));
  return vm::call_with(httpx_attr("AsyncClient"_n), vm::tuple(),
                       vm::kwargs("base_url"_n, base_url, "timeout"_n, timeout, "headers"_n, headers, "transport"_n,
                                  replacement, "verify"_n, verify, "follow_redirects"_n, false));
}

// Builds the transport from its settings: the breaker, the HTTP client,
// the rate-limit values seen so far and the bucket; then enters it among
// the transports whose key the HTTP client's loggers conceal.
void init(Handle self, Handle config) {
  vm::setattr(self, "_config"_n, config);
  vm::setattr(self, "_breaker"_n, vm::call(vm::global("CircuitBreaker"_n)));
  vm::setattr(self, "_client"_n, make_client(config));
  vm::setattr(self, "rate_limit"_n, vm::dict());
  vm::setattr(self, "bucket"_n, vm::call(vm::global("TokenBucket"_n)));
  vm::setattr(self, "_last_failure"_n, vm::none());
  // The HTTP client's records are cleaned of the key while the transport
  // lives (see _conceal_record).
  vm::call_method(vm::global("_TRANSPORTS"_n), "add"_n, self);
  Ref logging = vm::import("logging"_n);
  for (const char* name : kClientLoggers) {
    vm::call_method(vm::call_method(logging, "getLogger"_n, vm::str(name)), "addFilter"_n,
                    vm::global("_conceal_record"_n));
  }
}

// ---------------------------------------------------------------------------
// Transport: closing
// ---------------------------------------------------------------------------

// Whether the running coroutine runs on asyncio (else on another loop that
// anyio and httpx run on).
bool on_asyncio() {
  return vm::equal(vm::call_method(vm::import("sniffio"_n), "current_async_library"_n), "asyncio"_n);
}

// The bounds of the requests in flight, a set made with the first request.
Ref running(Handle self) {
  Ref bounds = vm::getattr_opt(self, "_running"_n);
  if (!bounds) {
    bounds = vm::set();
    vm::setattr(self, "_running"_n, bounds);
  }
  return bounds;
}

// Whether `aclose` has begun: it sets `_closing`.
bool closing(Handle self) {
  Ref flag = vm::getattr_opt(self, "_closing"_n);
  return flag && vm::truthy(flag);
}

// Ends the run of one request in flight: its bound expires now.
void stop(Handle bound, bool asyncio_loop) {
  if (!asyncio_loop) {
    vm::call_method(bound, "cancel"_n);
  } else if (!vm::truthy(vm::call_method(bound, "expired"_n))) {
    Ref loop = vm::call_method(vm::import("asyncio"_n), "get_running_loop"_n);
    vm::call_method(bound, "reschedule"_n, vm::call_method(loop, "time"_n));
  }
}

// Whether the close ended the run that `bound` bounds.
bool stopped(Handle bound, bool asyncio_loop) {
  return vm::truthy(asyncio_loop ? vm::call_method(bound, "expired"_n) : vm::getattr(bound, "cancel_called"_n));
}

// A request that the close ended, in flight or before it was sent; nothing
// of it counts as a failure of the server.
[[noreturn]] void refuse_closed(Handle self, bool in_flight, Error* cause = nullptr) {
  Ref base_url = vm::str_of(vm::getattr(vm::getattr(self, "_config"_n), "base_url"_n));
  Ref error = vm::call(vm::global("ConnectionFailedError"_n),
                       vm::concat({kConnectionHead, base_url, ": ", in_flight ? kClosedInFlight : kClosedBefore}));
  if (cause) vm::raise_from(error, *cause);
  vm::raise(error);
}

// The request leaves the set of those in flight; the last one to leave a
// closing transport lets the close go on.
void leave(Handle self, Handle bound) {
  Ref bounds = running(self);
  vm::call_method(bounds, "discard"_n, bound);
  Ref stopped_all = vm::getattr_opt(self, "_stopped"_n);
  if (vm::len(bounds) == 0 && stopped_all) vm::call_method(stopped_all, "set"_n);
}

// Closes the HTTP client once no request is in flight.  The requests in
// flight, and those made before the close ends, are ended first: each
// raises ConnectionFailedError, and a connection it held or was opening is
// closed as it unwinds, so none is left open behind the close.  A request
// made after the close meets the closed client.  The bucket, the breaker
// and `rate_limit` stay.
Task aclose(Handle self) {
  vm::setattr(self, "_closing"_n, vm::boolean(true));
  Ref bounds = running(self);
  if (vm::len(bounds) > 0) {
    if (!vm::getattr_opt(self, "_stopped"_n)) {
      vm::setattr(self, "_stopped"_n, vm::call(vm::getattr(vm::import("anyio"_n), "Event"_n)));
    }
    const bool asyncio_loop = on_asyncio();
    for (Ref& bound : vm::iterate(vm::check(PySequence_List(bounds.ptr())))) stop(bound, asyncio_loop);
    vm::Held stopped_all = vm::getattr(self, "_stopped"_n);
    co_await vm::call_method(stopped_all, "wait"_n);
  }
  co_await vm::call_method(vm::getattr(self, "_client"_n), "aclose"_n);
  co_return vm::none();
}

// Whether `bucket.method` is the bucket class's own, kept at load as the
// module attribute `own`: its class still has it, and the instance does not
// replace it.
bool runs_own(Handle bucket, Handle method, Handle own) {
  if (!vm::getattr(vm::type_of(bucket), method).is(vm::global(own))) return false;
  Ref attributes = vm::getattr_opt(bucket, "__dict__"_n);
  return attributes && vm::is_dict(attributes) && !vm::dict_get(attributes, method);
}

// Whether the bucket learns from a response exactly as its own `observe`
// would from these three header texts: a TokenBucket whose `observe` is the
// class's, and the HTTP client's header mapping, whose lookup ignores
// letter case (so the bucket's own scan could find nothing more).
// A replacement of `observe`, on the instance or on the class, is called
// as it is.
bool reads_like_observe(Handle bucket, Handle headers) {
  Handle type = vm::type_of(bucket);
  if (!vm::global("TokenBucket"_n).is(type)) return false;
  if (!httpx_attr("Headers"_n).is(vm::type_of(headers))) return false;
  return runs_own(bucket, "observe"_n, "_BUCKET_OBSERVE"_n);
}

// Remembers the integer values of the rate-limit headers (a value that is
// not an integer leaves its entry as it was), then feeds them to the bucket:
// each header is read once, for both.
void _absorb_headers(Handle self, Handle response) {
  Ref headers = vm::getattr(response, "headers"_n);
  Ref rate_limit = vm::getattr(self, "rate_limit"_n);
  Ref limit, remaining, reset;  // the texts read of the headers the bucket reads
  for (Ref& pair : vm::iterate(vm::global("_RATE_LIMIT_HEADERS"_n))) {
    Ref header = vm::getitem(pair, vm::int_(0));
    Ref raw = vm::call_method(headers, "get"_n, header);
    if (vm::is_str(header)) {
      if (vm::equal(header, vm::interned<vm::wire::limit_header>())) limit = raw;
      else if (vm::equal(header, vm::interned<vm::wire::remaining_header>())) remaining = raw;
      else if (vm::equal(header, vm::interned<vm::wire::reset_header>())) reset = raw;
    }
    if (raw.is_none()) continue;
    PyObject* value = PyNumber_Long(raw.ptr());
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) vm::throw_current();
      PyErr_Clear();
      continue;
    }
    vm::setitem(rate_limit, vm::getitem(pair, vm::int_(1)), Ref::steal(value));
  }
  Ref bucket = vm::getattr(self, "bucket"_n);
  if (limit && remaining && reset && reads_like_observe(bucket, headers)) {
    vm::call_method(bucket, "_observe_texts"_n, limit, remaining, reset);
  } else {
    vm::call_method(bucket, "observe"_n, headers);
  }
}

// The package error for a failure of the HTTP client: a TLS verification
// failure with the CA-bundle hint, or a connection failure.
Ref _connection_error(Handle self, Handle exc) {
  Ref raw_text = vm::str_of(exc);
  bool tls = vm::contains(raw_text, vm::str("CERTIFICATE_VERIFY_FAILED")) ||
             vm::contains(vm::type_name(exc.type()), vm::str("SSLError"));
  Ref text = conceal(raw_text, concealed_forms(self));
  Ref base_url = vm::str_of(vm::getattr(vm::getattr(self, "_config"_n), "base_url"_n));
  if (tls) {
    return vm::call(vm::global("TlsVerificationError"_n), vm::concat({kTlsHead, base_url, kTlsRootCause, text, kTlsHint}));
  }
  return vm::call(vm::global("ConnectionFailedError"_n), vm::concat({kConnectionHead, base_url, ": ", text}));
}

// ---------------------------------------------------------------------------
// Transport: one logical request
// ---------------------------------------------------------------------------

// The HTTP client's own errors: its HTTP errors and the few it raises
// outside that family (a URL it refuses, a stream in the wrong state, a
// cookie conflict).  One that reaches the attempt loop came from sending a
// request that could be built.
Ref client_errors() {
  return vm::tuple(httpx_attr("HTTPError"_n), httpx_attr("InvalidURL"_n), httpx_attr("StreamError"_n),
                   httpx_attr("CookieConflict"_n));
}

bool breaker_is_open(Handle self) {
  Ref is_open = vm::getattr(vm::getattr(self, "_breaker"_n), "is_open"_n);
  return vm::truthy(vm::call_with(is_open, vm::tuple(), vm::kwargs("now"_n, monotonic())));
}
void breaker_failure(Handle self) {
  Ref record = vm::getattr(vm::getattr(self, "_breaker"_n), "record_failure"_n);
  vm::call_with(record, vm::tuple(), vm::kwargs("now"_n, monotonic()));
}
void breaker_success(Handle self) { vm::call_method(vm::getattr(self, "_breaker"_n), "record_success"_n); }

// The refusal of an attempt while the breaker is open: the remembered
// failure again, with the open-breaker note and caused by it, or a plain
// server error when nothing is remembered.
[[noreturn]] void refuse_while_open(Handle self) {
  Ref last = vm::getattr(self, "_last_failure"_n);
  if (!last.is_none() && PyExceptionInstance_Check(last.ptr())) {
    Ref error = vm::call(vm::type_of(last), vm::concat({vm::str_of(last), kBreakerNote}));
    vm::set_cause(error, last);
    vm::raise(error);
  }
  vm::raise(vm::call_with(vm::global("ServerError"_n), vm::tuple(vm::str(kBreakerOpen)),
                          vm::kwargs("request_id"_n, vm::none())));
}

// The error of an error status, as the catalogue builds it; anything but
// an exception instance is refused.  A server (or a proxy before it) may
// echo the request's headers in its body: the key is concealed in the body
// before the catalogue reads it (a quotation that its clip cut short would
// no longer be the key), and in the error it builds.
Ref status_error(Handle self, Handle response, Handle status, Handle retry_after) {
  std::vector<Ref> forms = concealed_forms(self);
  Ref body = conceal_in_payload(vm::call(vm::global("_safe_json"_n), response), forms);
  Ref request_id = vm::call_method(vm::getattr(response, "headers"_n), "get"_n, "X-Request-Id");
  Ref build = vm::getattr(vm::global("catalog"_n), "build"_n);
  Ref error = vm::call_with(build, vm::tuple(),
                            vm::kwargs("status"_n, status, "body"_n, body, "request_id"_n, request_id,
                                       "retry_after_header"_n, retry_after));
  if (!PyExceptionInstance_Check(error.ptr()) || !vm::isinstance(error, Handle(PyExc_Exception))) {
    Ref got = vm::type_name(error.type());
    vm::raise(PyExc_TypeError, "catalog.build() must return an Exception instance, got %U", got.ptr());
  }
  conceal_in_chain(error, forms);
  return error;
}

// The error of a timeout of the client.
Ref timeout_error(Handle self, Handle caught) {
  Ref timeout = vm::str_of(vm::getattr(vm::getattr(self, "_config"_n), "timeout"_n));
  Ref error = vm::call(vm::global("RequestTimeoutError"_n), vm::concat({kTimeoutHead, timeout, kTimeoutTail}));
  vm::set_cause(error, caught);
  return error;
}

// Whether the client can build a request of these parts.
bool builds(Handle client, Handle method, Handle path, Handle params, Handle json) {
  try {
    vm::call_with(vm::getattr(client, "build_request"_n), vm::tuple(method, path),
                  vm::kwargs("params"_n, params, "json"_n, json));
    return true;
  } catch (Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return false;
}

// After the client's `request` failed with `failure` (an error that is not
// one of its HTTP errors): when the request itself cannot be built of these
// values, raises the library's APIError, caused by `failure`, and nothing
// has been sent; otherwise returns, and `failure` goes on as it is.
//
// The builders of the operations refuse every value of a call that cannot
// travel, so a value that cannot is one the server handed out (the cursor
// of a page, sent back for the next one).  The error names it: the one
// query parameter that alone cannot be built, else the body or the path.
void refuse_unbuildable(Handle self, Handle client, Handle method, Handle path, Handle params, Handle json,
                        Error& failure) {
  if (builds(client, method, path, params, json)) return;
  Handle none = Py_None;
  Ref culprit;
  bool from_server = false;  // a query parameter: see above
  if (vm::is_dict(params)) {
    for (Ref& item : vm::iterate(vm::check(PyDict_Items(params.ptr())))) {
      auto [name, value] = vm::unpack_pair(item);
      Ref alone = vm::dict();
      vm::dict_set(alone, name, value);
      if (builds(client, method, path, alone, none)) continue;
      Ref text = vm::is_str(value) ? value : vm::str_of(value);
      culprit = vm::text("giá trị của `", name, "` (", vm::len(text), " ký tự)");
      from_server = true;
      break;
    }
  }
  if (!culprit && !builds(client, method, path, none, json)) culprit = vm::str(kBodyCulprit);
  if (!culprit && !builds(client, method, path, none, none)) culprit = vm::str(kPathCulprit);
  std::vector<Ref> forms = concealed_forms(self);
  conceal_in_chain(failure.value(), forms);
  Ref reason = conceal(vm::str_of(failure.value()), forms);
  Ref base_url = vm::str_of(vm::getattr(vm::getattr(self, "_config"_n), "base_url"_n));
  Ref message = !culprit ? vm::text(kUnbuildableHead, base_url, ": ", reason, ".", kUnbuildableTail)
                         : vm::text(kUnbuildableHead, base_url, ": ", culprit, kUnbuildableMiddle, reason, ").",
                                    from_server ? kUnbuildableServer : "", kUnbuildableTail);
  vm::raise_from(vm::call(vm::global("APIError"_n), message), failure);
}

// Sends one attempt.  The client's timeouts bound each read and write, so
// an answer that trickles in could keep an attempt going long past the
// deadline; the attempt as a whole is therefore bounded by `remaining`,
// the time left when it is sent, plus one timeout (never less than one
// timeout).  Running over raises the interpreter's TimeoutError, taken as a
// timeout of the client.  The bound is the event loop's own: on asyncio its
// `timeout`, elsewhere anyio's `fail_after` (the attempt runs on any loop
// that anyio and httpx run on).  anyio's scope enters the task in a table
// of its module until the scope is left, so an attempt abandoned inside it
// (its loop closed under it) would keep its task for ever; asyncio's bound
// is held by this frame alone, where the garbage collector sees it.
//
// A request that the client cannot make of these values (a text that does
// not encode, a URL too long for it) is refused before anything is sent,
// with the library's own error (see refuse_unbuildable).
Task send_within(Handle self, Handle method, Handle path, Handle params, Handle json, double remaining) {
  const double timeout = vm::as_double(vm::getattr(vm::getattr(self, "_config"_n), "timeout"_n));
  const double bound = std::max(remaining, 0.0) + timeout;
  Ref seconds = std::isfinite(bound) ? vm::float_(bound) : vm::none();
  const bool on_asyncio = vm::equal(vm::call_method(vm::import("sniffio"_n), "current_async_library"_n), "asyncio"_n);
  vm::Held limit = on_asyncio ? vm::call_method(vm::import("asyncio"_n), "timeout"_n, seconds)
                              : vm::call_method(vm::import("anyio"_n), "fail_after"_n, seconds);
  bool answered = false;
  auto attempt = [&](Handle) -> Task {
    Ref client = vm::getattr(self, "_client"_n);
    Ref send = vm::getattr(client, "request"_n);
    Ref answer;
    try {
      answer = co_await vm::call_with(send, vm::tuple(method, path), vm::kwargs("params"_n, params, "json"_n, json));
    } catch (Error& e) {
      // A value of a type the client cannot send at all is the caller's
      // argument type error, and goes on as it is.
      if (e.matches(PyExc_Exception) && !e.matches(PyExc_TypeError) && !e.matches(httpx_attr("HTTPError"_n).ptr())) {
        refuse_unbuildable(self, client, method, path, params, json, e);
      }
      throw;
    }
    answered = true;
    co_return answer;
  };
  Ref response = on_asyncio ? co_await vm::async_with(limit, attempt) : co_await vm::with(limit, attempt);
  // A bound that swallowed the attempt's cancellation without calling it a
  // timeout has still ended the attempt without an answer.
  if (!answered) vm::raise(PyExc_TimeoutError, "the attempt was stopped by its time bound");
  co_return response;
}

// The body of a success, with the key concealed in every text of it (a
// server may echo the request's headers in what it answers, and whatever
// the library builds of the body, warnings and log records included, would
// show it) and in the error of a body that cannot be decoded (its request
// id may echo them too).  While `_decode` is the module's own, a body whose
// bytes cannot hold a quotation of the key is not walked.
Ref decode_success(Handle self, Handle response) {
  Ref payload;
  try {
    payload = vm::call(vm::global("_decode"_n), response);
  } catch (Error& e) {
    conceal_in_chain(e.value(), concealed_forms(self));
    throw;
  }
  Ref key = api_key(self);
  if (vm::holds_own<_decode>("_decode"_n) && !may_quote_key(vm::getattr(response, "content"_n), key)) return payload;
  return conceal_in_payload(std::move(payload), key_forms(key));
}

// Whether the bucket marks each request it admits, so that an attempt can
// tell it how it ended: a TokenBucket whose `acquire` is the class's own.
// A replacement of `acquire`, on the instance or on the class, and a bucket
// of another kind are awaited as they are and told nothing more.
bool marks_admissions(Handle bucket) { return runs_own(bucket, "acquire"_n, "_BUCKET_ACQUIRE"_n); }

// Whether an attempt that ended with `e` before any answer may have reached
// the server, which then may have counted it against the quota.  Decided
// conservatively: an attempt counts as never sent only when it failed before
// its request was written: no connection (refused, timed out, or no pooled
// connection free in time; a failed TLS handshake is a connection error),
// a URL or a scheme the client will not send to, or a request that cannot
// be built of these values.  A read, write or protocol error, a connection
// reset, the attempt's own time bound and a cancellation during the
// exchange may each come after the server received the request.
bool may_have_reached(Handle self, Error& e, Handle method, Handle path, Handle params, Handle json) {
  Ref never_sent = vm::tuple(httpx_attr("ConnectError"_n), httpx_attr("ConnectTimeout"_n),
                             httpx_attr("PoolTimeout"_n), httpx_attr("UnsupportedProtocol"_n),
                             httpx_attr("InvalidURL"_n), vm::global("APIError"_n));
  if (e.matches(never_sent.ptr())) return false;
  if (e.matches(PyExc_TypeError)) return builds(vm::getattr(self, "_client"_n), method, path, params, json);
  return true;
}

// One logical request.  The deadline is the budget of the whole request:
// an attempt after the first starts only while time is left (otherwise the
// last failure is raised), the bucket may wait at most the time left when
// the attempt starts, the attempt is bounded by the time left once the
// bucket has let it go, and each retry decision is given the time left
// when it is made.  The HTTP timeouts of an attempt are never shortened.
Task request(Handle self, Handle method, Handle path, Handle params, Handle json, bool idempotent) {
  const double started = monotonic();
  long long attempt = 0;
  // The failure of the latest attempt.  It is kept across the awaits of the
  // next attempt, and its chain may lead back to this coroutine (through the
  // time bound's frame in a traceback, to the task that runs it), so the
  // coroutine holds it where the garbage collector sees it.
  vm::Held last_error;
  for (;;) {
    Ref config = vm::getattr(self, "_config"_n);
    const double deadline = vm::as_double(vm::getattr(config, "deadline"_n));
    const double remaining = deadline - (monotonic() - started);
    if (attempt > 0 && remaining <= 0) vm::raise(last_error);
    if (breaker_is_open(self)) refuse_while_open(self);

    Ref status = vm::none();
    Ref retry_after = vm::none();
    bool transport_error = false;
    bool request_sent = true;
    Ref failure;
    Ref bucket = vm::getattr(self, "bucket"_n);
    Ref ticket = vm::none();  // the bucket's mark of the request it admitted
    bool answered = false;
    try {
      if (marks_admissions(bucket)) {
        ticket = co_await vm::call_with(vm::getattr(bucket, "_admit"_n), vm::tuple(), vm::kwargs("budget"_n, remaining));
      } else {
        co_await vm::call_with(vm::getattr(bucket, "acquire"_n), vm::tuple(), vm::kwargs("budget"_n, remaining));
      }
      // Measured again: the bucket's wait has used part of the time left.
      const double sending = deadline - (monotonic() - started);
      Ref response = co_await send_within(self, method, path, params, json, sending);
      answered = true;
      vm::call_method(self, "_absorb_headers"_n, response);
      status = vm::getattr(response, "status_code"_n);
      retry_after = vm::call_method(vm::getattr(response, "headers"_n), "get"_n, "Retry-After");
      if (vm::truthy(vm::getattr(response, "is_success"_n))) {
        breaker_success(self);
        vm::setattr(self, "_last_failure"_n, vm::none());
        co_return decode_success(self, response);
      }
      if (vm::ge(status, vm::int_(kServerFailure))) breaker_failure(self);
      else breaker_success(self);
      failure = status_error(self, response, status, retry_after);
    } catch (Error& e) {
      if (!answered && !ticket.is_none()) {
        Ref release = vm::getattr(bucket, "_release"_n);
        vm::call_with(release, vm::tuple(ticket), vm::kwargs("sent"_n, may_have_reached(self, e, method, path, params, json)));
      }
      if (e.matches(httpx_attr("TimeoutException"_n).ptr()) || e.matches(PyExc_TimeoutError)) {
        Handle caught = e.value();
        conceal_in_chain(caught, concealed_forms(self));
        transport_error = true;
        request_sent = !vm::isinstance(caught, httpx_attr("ConnectTimeout"_n));
        breaker_failure(self);
        failure = timeout_error(self, caught);
        vm::setattr(self, "_last_failure"_n, failure);
      } else if (e.matches(client_errors().ptr())) {
        Handle caught = e.value();
        conceal_in_chain(caught, concealed_forms(self));
        request_sent = !vm::isinstance(caught, httpx_attr("ConnectError"_n));
        Ref error = vm::call_method(self, "_connection_error"_n, caught);
        vm::set_cause(error, caught);
        // A certificate that cannot be verified will not verify on a retry.
        if (vm::isinstance(error, vm::global("TlsVerificationError"_n))) vm::raise_from(error, e);
        transport_error = true;
        breaker_failure(self);
        failure = error;
        vm::setattr(self, "_last_failure"_n, failure);
      } else {
        throw;
      }
    }
    last_error = std::move(failure);

    const double left = deadline - (monotonic() - started);
    Ref decision = vm::call_with(
        vm::global("decide"_n), vm::tuple(),
        vm::kwargs("attempt"_n, attempt, "max_retries"_n, vm::getattr(config, "max_retries"_n), "status"_n, status,
                   "retry_after"_n, retry_after, "remaining_budget"_n, left, "is_transport_error"_n,
                   transport_error, "idempotent"_n, idempotent, "request_sent"_n, request_sent));
    if (!vm::truthy(vm::getattr(decision, "retry"_n))) vm::raise(last_error);
    Ref anyio = vm::import("anyio"_n);
    co_await vm::call_method(anyio, "sleep"_n, vm::getattr(decision, "delay"_n));
    ++attempt;
  }
}

// One logical request, which the transport's close may end (see aclose).
// Its run has a bound of its own, which the close makes expire: asyncio's
// `timeout` there, elsewhere an anyio cancel scope (see send_within for why
// not anyio's on asyncio).  While the transport closes, a new request is
// refused before anything is sent; once it is closed, the closed client
// answers (its RuntimeError).
Task request_until_closed(Handle self, Handle method, Handle path, Handle params, Handle json, bool idempotent) {
  if (closing(self) && !vm::truthy(vm::getattr(vm::getattr(self, "_client"_n), "is_closed"_n))) refuse_closed(self, false);
  const bool asyncio_loop = on_asyncio();
  vm::Held bound = asyncio_loop ? vm::call_method(vm::import("asyncio"_n), "timeout"_n, vm::none())
                                : vm::call(vm::getattr(vm::import("anyio"_n), "CancelScope"_n));
  bool answered = false;
  auto run = [&](Handle) -> Task {
    vm::set_add(running(self), bound);
    Ref answer = co_await request(self, method, path, params, json, idempotent);
    answered = true;
    co_return answer;
  };
  Ref answer;
  try {
    if (asyncio_loop) {
      answer = co_await vm::async_with(bound, run);
    } else {
      answer = co_await vm::with(bound, run);
    }
  } catch (Error& e) {
    leave(self, bound);
    if (e.matches(PyExc_Exception) && stopped(bound, asyncio_loop)) refuse_closed(self, true, &e);
    throw;
  }
  leave(self, bound);
  // anyio's scope swallows the cancellation it made.
  if (!answered) refuse_closed(self, true);
  co_return answer;
}

Ref make_class() {
  return vm::ClassBuilder("Transport")
      .method<init>("__init__(self, config: Config) -> None")
      .method<aclose>("async aclose(self) -> None")
      .method<_absorb_headers>("_absorb_headers(self, response: httpx.Response) -> None")
      .method<request_until_closed>(
          "async request(self, method: str, path: str, *, params: dict[str, Any] | None = None, "
          "json: Any = None, idempotent: bool = True) -> Any")
      .method<_connection_error>("_connection_error(self, exc: Exception) -> ConnectionFailedError")
      .make();
}

}  // namespace transport

// ---------------------------------------------------------------------------
// Response bodies
// ---------------------------------------------------------------------------

// The body of an error response: its JSON, or its text when it cannot be
// decoded as JSON, whatever the decoder gives as the reason (a nesting too
// deep for it included), so the status keeps its own error.
Ref _safe_json(Handle response) {
  try {
    return vm::call_method(response, "json"_n);
  } catch (Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return vm::getattr(response, "text"_n);
}

// The body of a success: None for 204, else its JSON.  A body that cannot
// be decoded, whatever the decoder gives as the reason (not JSON, not text,
// a nesting too deep for it), is a DecodingError caused by that reason.
Ref _decode(Handle response) {
  Ref status = vm::getattr(response, "status_code"_n);
  if (vm::equal(status, vm::int_(kNoContent))) return vm::none();
  try {
    return vm::call_method(response, "json"_n);
  } catch (Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    Ref request_id = vm::call_method(vm::getattr(response, "headers"_n), "get"_n, "X-Request-Id");
    Ref error = vm::call_with(vm::global("DecodingError"_n), vm::tuple(vm::str(kNotJson)),
                              vm::kwargs("status_code"_n, status, "request_id"_n, request_id));
    vm::raise_from(error, e);
  }
}

// ---------------------------------------------------------------------------
// The HTTP client's log records
// ---------------------------------------------------------------------------

// The filter of the HTTP client's loggers: a record whose message quotes the
// key of a live transport gets that message with the key concealed, whole
// (its arguments are dropped).  A record that cannot be cleaned (its message
// cannot be made, a transport's settings cannot be read) is dropped.
bool _conceal_record(Handle record) {
  Ref transports = vm::global("_TRANSPORTS"_n);
  try {
    if (vm::len(transports) == 0) return true;
    Ref message = vm::call_method(record, "getMessage"_n);
    Ref clean = message;
    for (Ref& transport : vm::iterate(transports)) clean = conceal(std::move(clean), concealed_forms(transport));
    if (clean.is(message)) return true;
    vm::setattr(record, "msg"_n, clean);
    vm::setattr(record, "args"_n, vm::tuple());
    return true;
  } catch (Error& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

void exec(vm::Module& m) {
  m.import_modules({"contextlib", "time"});
  m.import_name("typing", "Any");
  m.import_module("httpx");
  m.import_name("velmora._core.config", "Config");
  m.import_name("velmora._core.errors", "catalog");
  m.import_name("velmora._core.pacer", "TokenBucket");
  m.import_names("velmora._core.transport.retry", {"CircuitBreaker", "decide"});
  m.import_name("velmora._version", "__version__");
  m.import_names("velmora.exceptions", {"APIError", "ConnectionFailedError", "DecodingError", "RequestTimeoutError",
                                         "ServerError", "TlsVerificationError"});
  // The bucket's own `observe`, as its class had it at load: while the class
  // still has it, the transport feeds the bucket the header texts it reads.
  m.add("_BUCKET_OBSERVE", vm::getattr(vm::global("TokenBucket"_n), "observe"_n));
  // Its own `acquire`, likewise: while the class still has it, the
  // transport waits through `_admit` and tells the bucket how each admitted
  // attempt ended.
  m.add("_BUCKET_ACQUIRE", vm::getattr(vm::global("TokenBucket"_n), "acquire"_n));

  // The response headers whose integer values `rate_limit` remembers, each
  // with its key there.
  Ref pairs = vm::list();
  for (const auto& h : vm::wire::rate_limit_headers) vm::append(pairs, vm::tuple(h.name, h.value));
  m.add("_RATE_LIMIT_HEADERS", Handle(vm::check(PyList_AsTuple(pairs.ptr()))));

  // The transports alive, whose keys the HTTP client's records must not show.
  m.add("_TRANSPORTS", vm::call_method(vm::import("weakref"_n), "WeakSet"_n));

  m.add("Transport", transport::make_class());
  m.def<_safe_json>("_safe_json(response: httpx.Response) -> Any");
  m.def<_decode>("_decode(response: httpx.Response) -> Any");
  m.def<_conceal_record>("_conceal_record(record: logging.LogRecord) -> bool");
}

}  // namespace

VELMORA_MODULE(http, exec, "HTTP transport that sends the core's requests with pacing, retries and a circuit breaker.")
