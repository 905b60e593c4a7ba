// velmora._core.config
//
// The settings of a client session: the immutable record `Config` and
// `resolve`, which builds it from keyword arguments, the VELMORA_* environment
// variables, the first configuration file found and the built-in defaults.
// Every module constant, module function and imported name is looked up in
// the module's namespace at each use, so rebinding one takes effect at once.
#include <vm/vm.hpp>

namespace {

using namespace vm::prelude;

// The settings' error: a ConfigurationError with the code VM_CONFIG.
Ref configuration_error(Handle message) {
  return vm::call_with(vm::global("ConfigurationError"_n), vm::tuple(message), vm::kwargs("code"_n, "VM_CONFIG"));
}

// --- the record ----------------------------------------------------------------

// The fields of Config in declaration order: name, annotation, default (a
// Python expression evaluated in the module namespace when the class is
// built; none for a required field) and whether the text form shows it.
struct ConfigField {
  const char* name;
  const char* annotation;
  const char* default_value;
  bool shown;
};

constexpr ConfigField kConfigFields[] = {
    {"api_key", "str", nullptr, false},  // a secret: never part of the text form
    {"base_url", "str", "DEFAULT_BASE_URL", true},
    {"timeout", "float", "DEFAULT_TIMEOUT", true},
    {"max_concurrency", "int", "DEFAULT_MAX_CONCURRENCY", true},
    {"max_retries", "int", "DEFAULT_MAX_RETRIES", true},
    {"deadline", "float", "DEFAULT_DEADLINE", true},
    {"locale", "str", "'en'", true},
    {"cache_max_entries", "int", "512", true},
    {"cache_max_bytes", "int", "268435456", true},
    {"ca_bundle", "str | None", "None", true},
    {"transport", "Any", "None", true},
};

// The record itself when no limit is given, else a copy whose concurrency
// is the smaller of the two.
Ref with_limits(Handle self, Handle max_concurrency) {
  if (max_concurrency.is_none()) return self.ref();
  Ref own = vm::getattr(self, "max_concurrency"_n);
  bool lower = vm::lt(max_concurrency, own);
  Ref replace = vm::getattr(vm::global("dataclasses"_n), "replace"_n);
  return vm::call_with(replace, vm::tuple(self),
                       vm::kwargs("max_concurrency"_n, lower ? max_concurrency : Handle(own)));
}

// --- resolution -------------------------------------------------------------------

// The first source that holds a setting: the argument unless it is None, the
// environment variable unless it is unset or blank, the file's entry whatever
// its value, else the default.
Ref pick(Handle file_cfg, Handle argument, Handle env_name, Handle file_key, Handle fallback) {
  if (!argument.is_none()) return argument.ref();
  Ref from_env = vm::call(vm::global("_env"_n), env_name);
  if (!from_env.is_none()) return from_env;
  if (vm::contains(file_cfg, file_key)) return vm::getitem(file_cfg, file_key);
  return fallback.ref();
}

Ref coerce(Handle name, Handle raw, PyTypeObject* kind) {
  return vm::call(vm::global("_coerce"_n), name, raw, vm::type_object(kind));
}

// Builds the record: each setting from its argument, its environment
// variable, the configuration file or its default, in that order; the API
// key is checked and the numbers converted.
Ref resolve(Handle api_key, Handle base_url, Handle timeout, Handle max_concurrency, Handle max_retries,
            Handle deadline, Handle locale, Handle profile, Handle ca_bundle, Handle transport) {
  // The profile: the argument when it names one, else VELMORA_PROFILE.
  Ref chosen = vm::is_str(profile) && vm::len(profile) > 0 ? profile.ref()
                                                           : vm::call(vm::global("_env"_n), "PROFILE"_n);
  auto [file_cfg, used] = vm::unpack_pair(vm::call(vm::global("_from_file"_n), chosen), vm::NotIterable::iter_error);

  Ref key = pick(file_cfg, api_key, "API_KEY"_n, "api_key"_n, vm::none());
  Ref report = vm::call(vm::global("_missing_key_report"_n), chosen, used);
  key = vm::call_with(vm::global("validate_api_key"_n), vm::tuple(key), vm::kwargs("report"_n, report));

  Ref url = vm::call(vm::global("_normalize_base_url"_n),
                     pick(file_cfg, base_url, "BASE_URL"_n, "base_url"_n, vm::global("DEFAULT_BASE_URL"_n)));
  Ref timeout_value = coerce("timeout"_n, pick(file_cfg, timeout, "TIMEOUT"_n, "timeout"_n,
                                               vm::global("DEFAULT_TIMEOUT"_n)), &PyFloat_Type);
  Ref concurrency = coerce("max_concurrency"_n, pick(file_cfg, max_concurrency, "MAX_CONCURRENCY"_n,
                                                     "max_concurrency"_n, vm::global("DEFAULT_MAX_CONCURRENCY"_n)),
                           &PyLong_Type);
  Ref retries = coerce("max_retries"_n, pick(file_cfg, max_retries, "MAX_RETRIES"_n, "max_retries"_n,
                                             vm::global("DEFAULT_MAX_RETRIES"_n)), &PyLong_Type);
  Ref deadline_value = coerce("deadline"_n, pick(file_cfg, deadline, "DEADLINE"_n, "deadline"_n,
                                                 vm::global("DEFAULT_DEADLINE"_n)), &PyFloat_Type);
  Ref locale_value = pick(file_cfg, locale, "LOCALE"_n, "locale"_n, "en"_n);
  if (!vm::is_str(locale_value)) locale_value = vm::str_of(locale_value);
  Ref bundle = pick(file_cfg, ca_bundle, "CA_BUNDLE"_n, "ca_bundle"_n, vm::none());

  // The cache sizes keep the record's defaults; the transport comes from the
  // argument only.
  return vm::call_with(vm::global("Config"_n), vm::tuple(),
                       vm::kwargs("api_key"_n, key, "base_url"_n, url, "timeout"_n, timeout_value,
                                  "max_concurrency"_n, concurrency, "max_retries"_n, retries, "deadline"_n,
                                  deadline_value, "locale"_n, locale_value, "ca_bundle"_n, bundle, "transport"_n,
                                  transport));
}

// The variable VELMORA_<name>, stripped; None when it is unset or blank.
Ref _env(Handle name) {
  Ref variable = vm::check(PyNumber_Add(vm::global("_ENV_PREFIX"_n).ptr(), name.ptr()));
  Ref environ = vm::getattr(vm::global("os"_n), "environ"_n);
  Ref value = vm::call_method(environ, "get"_n, variable);
  if (value.is_none()) return value;
  Ref stripped = vm::call_method(value, "strip"_n);
  if (vm::len(stripped) == 0) return vm::none();
  return stripped;
}

// kind(raw), or the setting's ConfigurationError raised from the
// conversion's type or value error.
Ref _coerce(Handle name, Handle raw, Handle kind) {
  try {
    return vm::call(kind, raw);
  } catch (vm::Error& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    Ref kind_name = vm::getattr(kind, "__name__"_n);
    Ref message = vm::text("`", name, "` phải là ", kind_name, ", nhận được ", vm::repr(raw), ".");
    vm::raise_from(configuration_error(message), e);
  }
}

// --- the configuration file ------------------------------------------------------

// velmora.toml in the working directory, then the per-user file of the
// platform, if it has one.
Ref _config_paths([[maybe_unused]] Handle profile) {
  Ref path_cls = vm::global("Path"_n);
  Ref environ = vm::getattr(vm::global("os"_n), "environ"_n);
  Ref paths = vm::list();
  vm::append(paths, vm::call_method(vm::call_method(path_cls, "cwd"_n), "joinpath"_n, "velmora.toml"));

  Ref user_dir;
  if (vm::equal(vm::getattr(vm::global("sys"_n), "platform"_n), "win32"_n)) {
    Ref appdata = vm::call_method(environ, "get"_n, "APPDATA"_n);
    if (vm::truthy(appdata)) user_dir = vm::call(path_cls, appdata);
  } else {
    Ref xdg = vm::call_method(environ, "get"_n, "XDG_CONFIG_HOME"_n);
    user_dir = vm::truthy(xdg) ? vm::call(path_cls, xdg)
                               : vm::call_method(vm::call_method(path_cls, "home"_n), "joinpath"_n, ".config");
  }
  if (user_dir) vm::append(paths, vm::call_method(user_dir, "joinpath"_n, "velmora", "config.toml"));
  return paths;
}

// The parsed file; an empty dict when the file cannot be opened or read.
Ref _load_toml(Handle path) {
  Ref tomllib = vm::import("tomllib"_n);
  try {
    return vm::with(vm::call_method(path, "open"_n, "rb"),
                    [&](Handle file) { return vm::call_method(tomllib, "load"_n, file); });
  } catch (vm::Error& e) {
    if (e.matches(PyExc_OSError)) return vm::dict();
    if (!e.matches(PyExc_Exception)) throw;
    Ref message = vm::text("Không đọc được file cấu hình ", path, ": ", e.value());
    vm::raise_from(configuration_error(message), e);
  }
}

// The settings of the file and its path: the `default` table of the first
// existing candidate overlaid by the named profile's table; an empty dict and
// None when no candidate exists.
Ref _from_file(Handle profile) {
  Ref used;
  for (Ref path : vm::iterate(vm::call(vm::global("_config_paths"_n), profile))) {
    if (vm::truthy(vm::call_method(path, "is_file"_n))) {
      used = std::move(path);
      break;
    }
  }
  if (!used) return vm::tuple(vm::dict(), vm::none());

  Ref data = vm::call(vm::global("_load_toml"_n), used);
  Ref settings = vm::call(vm::type_object(&PyDict_Type), vm::call_method(data, "get"_n, "default"_n, vm::dict()));
  if (vm::is_str(profile) && vm::len(profile) > 0) {
    Ref profiles = vm::call_method(data, "get"_n, "profile"_n, vm::dict());
    Ref section = vm::call_method(profiles, "get"_n, profile);
    if (section.is_none()) {
      vm::raise(configuration_error(vm::text("Không có profile `", profile, "` trong ", used, ".")));
    }
    vm::call_method(settings, "update"_n, section);
  }
  return vm::tuple(settings, used);
}

// --- the API key and the base URL ---------------------------------------------

constexpr const char* kShortMissingKey =
    "Thiếu API key. Truyền `velmora.client(api_key=...)` hoặc đặt biến môi trường `VELMORA_API_KEY`.";

// The key without its surrounding white space, or a ConfigurationError that
// never quotes it.
Ref validate_api_key(Handle raw, Handle report) {
  Ref key = raw.is_none() ? vm::str("") : vm::call_method(raw, "strip"_n);
  if (vm::len(key) == 0) {
    bool has_report = !report.is_none() && vm::len(report) > 0;
    vm::raise(configuration_error(has_report ? report.ref() : vm::str(kShortMissingKey)));
  }
  Py_ssize_t length = vm::len(key);
  Ref longest = vm::global("_MAX_KEY_LEN"_n);
  if (vm::gt(vm::int_(length), longest)) {
    vm::raise(configuration_error(
        vm::text("API key dài bất thường (", length, " ký tự). Kiểm tra lại giá trị.")));
  }
  // The ends are stripped, so the key holds white space exactly when
  // splitting at white space gives more than one piece.
  Ref pieces = vm::check(PyUnicode_Split(key.ptr(), nullptr, 1));
  if (vm::len(pieces) > 1) {
    vm::raise(configuration_error(vm::str("API key chứa khoảng trắng. Kiểm tra lại lúc sao chép.")));
  }
  // A header carries printable ASCII only: the HTTP layer would refuse any
  // other character and quote the key in its error and its logs.
  if (!vm::truthy(vm::call_method(key, "isascii"_n)) || !vm::truthy(vm::call_method(key, "isprintable"_n))) {
    vm::raise(configuration_error(vm::str(
        "API key chứa ký tự không hợp lệ: chỉ dùng được chữ, số và ký hiệu ASCII in được. "
        "Kiểm tra lại lúc sao chép.")));
  }
  return key;
}

// The address without surrounding white space and trailing slashes; only
// http:// and https:// addresses pass.
Ref _normalize_base_url(Handle raw) {
  Ref url = vm::call_method(vm::call_method(raw, "strip"_n), "rstrip"_n, "/");
  if (!vm::truthy(vm::call_method(url, "startswith"_n, vm::tuple("http://", "https://")))) {
    vm::raise(configuration_error(
        vm::text("`base_url` phải bắt đầu bằng http:// hoặc https://, nhận được ", vm::repr(raw), ".")));
  }
  return url;
}

constexpr const char* kFileMissing = "không tồn tại";
constexpr const char* kFileUsed = "có file, nhưng trong đó không có `api_key`";
constexpr const char* kFileShadowed = "KHÔNG ĐƯỢC ĐỌC — file ở trên đã che nó";

// Every place the key was looked for, in order, with what was found there.
Ref _missing_key_report(Handle profile, Handle used) {
  Ref lines = vm::list();
  vm::append(lines, vm::str("Thiếu API key. Đã tìm theo thứ tự:"));
  vm::append(lines, vm::str("  1. tham số  velmora.client(api_key=...)  — không truyền"));
  vm::append(lines, vm::str("  2. env      VELMORA_API_KEY              — không đặt"));
  Py_ssize_t number = 3;
  bool past_used = false;
  for (Ref path : vm::iterate(vm::call(vm::global("_config_paths"_n), profile))) {
    const char* state = kFileMissing;
    if (past_used) {
      state = kFileShadowed;
    } else if (!used.is_none() && vm::equal(path, used)) {
      state = kFileUsed;
      past_used = true;
    }
    vm::append(lines, vm::text("  ", number++, ". file     ", path, "  — ", state));
  }
  vm::append(lines, vm::str(""));
  if (used.is_none()) {
    vm::append(lines, vm::str("Đặt `VELMORA_API_KEY`, hoặc tạo một trong hai file trên với nội dung "
                              "`[default]` và `api_key = \"...\"`."));
  } else {
    vm::append(lines, vm::text("Đặt `VELMORA_API_KEY`, hoặc thêm `api_key` vào `[default]` của ", used, "."));
  }
  return vm::join("\n", lines);
}

// --- the module ------------------------------------------------------------------

Ref make_config_class(vm::Module& m) {
  Ref eval = vm::builtin("eval"_n);
  Handle module_ns = PyModule_GetDict(m.handle().ptr());
  vm::ClassBuilder config("Config");
  for (const ConfigField& f : kConfigFields) {
    Ref options = vm::kwargs("repr"_n, f.shown);
    if (f.default_value) vm::dict_set(options, "default"_n, vm::call(eval, f.default_value, module_ns));
    config.field(f.name, f.annotation, vm::dataclass_field(options));
  }
  config.method<with_limits>("with_limits(self, *, max_concurrency: int | None = None) -> Config");
  return config.dataclass(vm::kwargs("frozen"_n, true, "slots"_n, true));
}

void exec(vm::Module& m) {
  m.import_modules({"dataclasses", "os", "sys"});
  m.import_name("pathlib", "Path");
  m.import_name("velmora.exceptions", "ConfigurationError");

  m.add("DEFAULT_BASE_URL", "https://api.velmora.invalid/v1");
  m.add("DEFAULT_TIMEOUT", 30.0);
  m.add("DEFAULT_MAX_CONCURRENCY", 8);
  m.add("DEFAULT_MAX_RETRIES", 3);
  m.add("DEFAULT_DEADLINE", 60.0);
  m.add("_ENV_PREFIX", "VELMORA_");
  m.add("_MAX_KEY_LEN", 128);

  m.add("Config", make_config_class(m));

  m.def<resolve>(
      "resolve(*, api_key: str | None = None, base_url: str | None = None, timeout: float | None = None, "
      "max_concurrency: int | None = None, max_retries: int | None = None, deadline: float | None = None, "
      "locale: str | None = None, profile: str | None = None, ca_bundle: str | None = None, "
      "transport: Any = None) -> Config");
  m.def<_env>("_env(name: str) -> str | None");
  m.def<_coerce>("_coerce(name: str, raw, kind: type) -> Any");
  m.def<_config_paths>("_config_paths(profile: str | None) -> list[Path]");
  m.def<_load_toml>("_load_toml(path: Path) -> dict");
  m.def<_from_file>("_from_file(profile: str | None) -> tuple[dict, Path | None]");
  m.def<validate_api_key>("validate_api_key(raw: str | None, *, report: str | None = None) -> str");
  m.def<_normalize_base_url>("_normalize_base_url(raw: str) -> str");
  m.def<_missing_key_report>("_missing_key_report(profile: str | None, used: Path | None) -> str");
}

}  // namespace

VELMORA_MODULE(config, exec, "Settings resolved from arguments, environment and file.")
