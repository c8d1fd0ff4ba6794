// tavik.datastructures.configuration: a layered configuration store built on
// NestedFieldBag, filled from INI-style files, YAML files and the objects that
// installed packages publish under an entry-point group.
#include "frame/frame.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using frame::Args;
using frame::Name;
using frame::Ref;

namespace {

const char kCopyDoc[] =
    "Returns a copy of the configuration as a new instance of its class.\n"
    "\n"
    "Unlike the standard mapping copy, this always copies any nested\n"
    "configuration block it meets (every mapping at every depth becomes a new\n"
    "level), so that a component that takes a copy and changes it for its own\n"
    "use cannot corrupt the shared configuration. Other values are shared.";

const char kLoadEntrypointDoc[] =
    "Populates the configuration from the entry points of `group`.\n"
    "\n"
    "Configuration can thus be spread over several packages and is loaded when\n"
    "they are installed. Each entry point must load a dict- or\n"
    "Configuration-like object (a mapping or an iterable of key-value pairs),\n"
    "which is merged in; one that fails to load or merge is logged with its\n"
    "traceback and skipped. A package with much configuration should keep its\n"
    "own local cfg file and load it as part of its entry-point module.\n"
    "\n"
    "Returns the list of the entry points merged.";

Name n_os("os");
Name n_path("path");
Name n_isfile("isfile");
Name n_yaml("yaml");
Name n_safe_load("safe_load");
Name n_configparser("configparser");
Name n_ConfigParser("ConfigParser");
Name n_DEFAULTSECT("DEFAULTSECT");
Name n_read("read");
Name n_logging("logging");
Name n_getLogger("getLogger");
Name n_name("__name__");
Name n_logger("logger");
Name n_exception("exception");
Name n_typecast_str("typecast_str");
Name n_iter_entry_points("iter_entry_points");
Name n_NestedFieldBag("NestedFieldBag");
Name n_setitem("__setitem__");
Name n_update("update");
Name n_pop("pop");
Name n_load("load");
Name n_dist("dist");
Name n_open("open");
Name n_enter("__enter__");
Name n_exit("__exit__");
Name n_delimiters("delimiters");
Name n_comment_prefixes("comment_prefixes");
Name n_type("type");
Name n_str("str");
Name n_group("group");
Name n_entry_points("entry_points");
Name n_select("select");
Name n_private_dist("_dist");
Name n_read_text("read_text");
Name n_locate_file("locate_file");
Name n_version("version");
Name n_plain("name");
Name n_failed("Failed to load configuration from entrypoint: ");

// `with mgr: body()` -- __enter__ and __exit__ are looked up on the type; an
// exception leaving the body is handed to __exit__ and re-raised unless
// __exit__ returns a true value.
template <class Body>
void with_statement(PyObject* mgr, Body body) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(mgr));
    Ref enter = frame::getattr(type, n_enter);
    Ref exit = frame::getattr(type, n_exit);
    frame::call(enter.get(), {mgr});
    try {
        body();
    } catch (const frame::Error&) {
        if (!PyErr_Occurred()) throw;
        frame::Caught caught;
        PyObject* exc = caught.value();
        Ref exc_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
        Ref tb = Ref::steal(PyException_GetTraceback(exc));
        Ref suppress =
            frame::call(exit.get(), {mgr, exc_type.get(), exc, tb ? tb.get() : Py_None});
        if (!frame::truthy(suppress.get())) caught.reraise();
        return;
    }
    frame::call(exit.get(), {mgr, Py_None, Py_None, Py_None});
}

// A call with keyword arguments only: callable(name0=v0, ...).
Ref call_kw(PyObject* callable, std::initializer_list<Name*> names,
            std::initializer_list<PyObject*> values, frame::Loc loc = frame::Loc::current()) {
    Ref kwnames = frame::own(PyTuple_New(static_cast<Py_ssize_t>(names.size())), loc);
    Py_ssize_t i = 0;
    for (Name* n : names) PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(n->get()));
    return frame::call_args(callable, values.begin(), 0, kwnames.get(), loc);
}

// ---------------------------------------------------------------------------
// Configuration

Ref Configuration_copy(Args a) {
    PyObject* self = a[0];
    Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    return frame::call(cls.get(), {self});
}

// NestedFieldBag.__setitem__ as the module body found it, and the facts about
// a type that let a plain key skip the call into it: NestedFieldBag stores a
// plain key with dict's own store when dict's is the next __setitem__ after it.
PyObject* g_NestedFieldBag = nullptr;
PyObject* g_nfb_setitem = nullptr;

PyObject* dict_setitem_descr() { return frame::own_attr(&PyDict_Type, n_setitem); }

struct SetitemFacts {
    PyObject* next = nullptr;      // super().__setitem__ of Configuration's methods, raw
    bool nfb_stores_plain = false;  // NestedFieldBag's next __setitem__ is dict's
};

frame::TypeCache<SetitemFacts> g_setitem_facts;

// A copy: `next` is borrowed and valid until the next call into Python.
SetitemFacts setitem_facts(PyTypeObject* type, PyObject* defining_class) {
    return g_setitem_facts.get(type, [&](PyTypeObject* t) {
        SetitemFacts f;
        f.next = frame::mro_lookup(t, n_setitem.get(), defining_class);
        if (f.next && f.next == g_nfb_setitem) {
            PyObject* after = frame::mro_lookup(t, n_setitem.get(), g_NestedFieldBag);
            f.nfb_stores_plain = after && after == dict_setitem_descr();
        }
        return f;
    });
}

bool is_dotted(PyObject* key) {
    if (!PyUnicode_Check(key)) return false;
    Py_ssize_t dot = frame::find_ascii(key, '.');
    if (dot == -2) frame::fail();
    return dot >= 0;
}

// typecast_str as the module body imported it, and the code it had then
// (kept for the life of the process, like the module).  The function is the
// package's own (tavik/utils/strings.py), whose first test returns every
// value that is not exactly a str unchanged: `type(value) is not str`.
PyObject* g_typecast = nullptr;
PyObject* g_typecast_code = nullptr;

bool str_keys_only(PyObject* d) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v))
        if (!PyUnicode_CheckExact(k)) return false;
    return true;
}

// Whether `type` and `str` name the built-in type and str for the function
// `fn`: its module's namespace has neither name and its builtins map them to
// those.  Both namespaces hold str keys only, so that the look-ups ran no
// code.  The answer is kept with the two namespaces' stamps.
struct BuiltinNames {
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;
    std::uint64_t globals_stamp = 0;
    std::uint64_t builtins_stamp = 0;
};
BuiltinNames g_builtin_names;

bool builtin_names(PyObject* fn) {
    PyObject* globals = PyFunction_GET_GLOBALS(fn);
    PyObject* builtins = compat::function_builtins(fn);
    BuiltinNames& kept = g_builtin_names;
    if (kept.globals_stamp && kept.globals == globals && kept.builtins == builtins &&
        compat::dict_stamp(globals, true) == kept.globals_stamp &&
        compat::dict_stamp(builtins, true) == kept.builtins_stamp)
        return true;
    kept.globals_stamp = 0;
    if (!globals || !builtins || !PyDict_CheckExact(globals) || !PyDict_CheckExact(builtins) ||
        !str_keys_only(globals) || !str_keys_only(builtins))
        return false;
    // str keys compared with str keys: no exception, no code.
    if (PyDict_GetItemWithError(globals, n_type.get()) ||
        PyDict_GetItemWithError(globals, n_str.get()) ||
        PyDict_GetItemWithError(builtins, n_type.get()) !=
            reinterpret_cast<PyObject*>(&PyType_Type) ||
        PyDict_GetItemWithError(builtins, n_str.get()) !=
            reinterpret_cast<PyObject*>(&PyUnicode_Type)) {
        PyErr_Clear();
        return false;
    }
    if (!compat::watch_dict(globals) || !compat::watch_dict(builtins)) return false;
    kept = {globals, builtins, compat::dict_stamp(globals, true),
            compat::dict_stamp(builtins, true)};
    return true;
}

// What typecast_str does with a text, done here.  Its module's namespace
// must hold what the function reads as the module made it: `_integer` and
// `_decimal` the fullmatch of the two patterns compiled with re.ASCII,
// `_booleans` the dict {"true": True, "false": False}, `_number_start` the
// frozenset of "+-.0123456789", `math` the math module with its own
// isfinite; and `int`, `float` and `len` the built-ins, not shadowed.  The
// answer is kept with the stamps of the four namespaces and dicts it read.
Name n_integer("_integer");
Name n_decimal("_decimal");
Name n_booleans("_booleans");
Name n_number_start("_number_start");
Name n_math("math");
Name n_isfinite("isfinite");
Name n_int("int");
Name n_float("float");
Name n_len("len");
Name n_pattern("pattern");
Name n_flags("flags");
Name n_true("true");
Name n_false("false");

const char kIntegerPattern[] = "[+-]?(?:0|[1-9][0-9]*)";
const char kDecimalPattern[] =
    "[+-]?(?:[0-9]+\\.[0-9]*|\\.[0-9]+|[0-9]+(?=[eE]))(?:[eE][+-]?[0-9]+)?";
const char kNumberStart[] = "+-.0123456789";
constexpr long kReAscii = 256;  // re.ASCII

struct TextHelpers {
    PyObject* globals = nullptr;
    PyObject* builtins = nullptr;
    // (nullptr when the check did not get as far as watching them)
    PyObject* booleans = nullptr;
    PyObject* math_dict = nullptr;
    std::uint64_t stamps[4] = {0, 0, 0, 0};
    bool intact = false;
};
TextHelpers g_text_helpers;

// A built-in function or method named `name` (bound to `self` when given).
bool builtin_named(PyObject* f, const char* name, PyObject* self = nullptr) {
    if (!f || !PyCFunction_Check(f)) return false;  // a type no class can derive from
    const char* own = reinterpret_cast<PyCFunctionObject*>(f)->m_ml->ml_name;
    return std::strcmp(own, name) == 0 && (!self || PyCFunction_GET_SELF(f) == self);
}

// The built-in function `name` of the module whose namespace is `dict`.
bool builtin_of(PyObject* f, const char* name, PyObject* dict) {
    if (!builtin_named(f, name)) return false;
    PyObject* module = PyCFunction_GET_SELF(f);
    return module && PyModule_Check(module) && PyModule_GetDict(module) == dict;
}

// `fullmatch` of a pattern compiled from `text` with the flags re.ASCII.
// The attributes read are the pattern type's own: no code runs.
bool fullmatch_of(PyObject* f, const char* text) {
    if (!builtin_named(f, "fullmatch")) return false;
    PyObject* pattern = PyCFunction_GET_SELF(f);
    if (!pattern || std::strcmp(Py_TYPE(pattern)->tp_name, "re.Pattern") != 0) return false;
    Ref source = Ref::steal(PyObject_GetAttr(pattern, n_pattern.get()));
    Ref flags = Ref::steal(source ? PyObject_GetAttr(pattern, n_flags.get()) : nullptr);
    if (!flags || !PyUnicode_CheckExact(source.get()) || !PyLong_CheckExact(flags.get()) ||
        PyUnicode_CompareWithASCIIString(source.get(), text) != 0 ||
        PyLong_AsLong(flags.get()) != kReAscii) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool text_helpers_checked(PyObject* globals, PyObject* builtins, TextHelpers& kept) {
    // Both namespaces hold str keys only (builtin_names): looking a name up
    // runs no code.
    PyObject* booleans = PyDict_GetItemWithError(globals, n_booleans.get());
    PyObject* starts = PyDict_GetItemWithError(globals, n_number_start.get());
    PyObject* math = PyDict_GetItemWithError(globals, n_math.get());
    for (Name* builtin : {&n_int, &n_float, &n_len})
        if (PyDict_GetItemWithError(globals, builtin->get())) return false;  // shadowed
    if (!fullmatch_of(PyDict_GetItemWithError(globals, n_integer.get()), kIntegerPattern) ||
        !fullmatch_of(PyDict_GetItemWithError(globals, n_decimal.get()), kDecimalPattern) ||
        !booleans || !PyDict_CheckExact(booleans) || PyDict_GET_SIZE(booleans) != 2 ||
        !str_keys_only(booleans) || PyDict_GetItemWithError(booleans, n_true.get()) != Py_True ||
        PyDict_GetItemWithError(booleans, n_false.get()) != Py_False || !starts ||
        !PyFrozenSet_CheckExact(starts) ||
        PySet_GET_SIZE(starts) != static_cast<Py_ssize_t>(sizeof kNumberStart - 1) || !math ||
        !PyModule_CheckExact(math) ||
        PyDict_GetItemWithError(builtins, n_int.get()) !=
            reinterpret_cast<PyObject*>(&PyLong_Type) ||
        PyDict_GetItemWithError(builtins, n_float.get()) !=
            reinterpret_cast<PyObject*>(&PyFloat_Type) ||
        !builtin_of(PyDict_GetItemWithError(builtins, n_len.get()), "len", builtins))
        return false;
    // The set's members are one-letter str objects: comparing runs no code.
    for (const char* c = kNumberStart; *c; c++) {
        Ref letter = Ref::steal(PyUnicode_FromStringAndSize(c, 1));
        if (!letter || PySet_Contains(starts, letter.get()) != 1) return false;
    }
    PyObject* math_dict = PyModule_GetDict(math);
    if (!math_dict || !PyDict_CheckExact(math_dict) || !str_keys_only(math_dict) ||
        !builtin_named(PyDict_GetItemWithError(math_dict, n_isfinite.get()), "isfinite", math) ||
        !compat::watch_dict(booleans) || !compat::watch_dict(math_dict))
        return false;
    kept.booleans = booleans;
    kept.math_dict = math_dict;
    return true;
}

// Whether the function `fn` (builtin_names(fn) holds: both its namespaces
// are watched) reads what its module made: see TextHelpers.  Either answer
// is kept while nothing it was read from changes.
bool text_helpers(PyObject* fn) {
    PyObject* globals = PyFunction_GET_GLOBALS(fn);
    PyObject* builtins = compat::function_builtins(fn);
    TextHelpers& kept = g_text_helpers;
    if (kept.stamps[0] && kept.globals == globals && kept.builtins == builtins &&
        compat::dict_stamp(globals, true) == kept.stamps[0] &&
        compat::dict_stamp(builtins, true) == kept.stamps[1] &&
        (!kept.booleans || compat::dict_stamp(kept.booleans, true) == kept.stamps[2]) &&
        (!kept.math_dict || compat::dict_stamp(kept.math_dict, true) == kept.stamps[3]))
        return kept.intact;
    // A check that finds everything in place allocates nothing (one-letter
    // strings and small ints are the interpreter's own), so no collection
    // and no code runs during it; one that fails may, and its answer stands
    // for the namespaces as they were before it.
    kept = {globals, builtins};
    kept.stamps[0] = compat::dict_stamp(globals, true);
    kept.stamps[1] = compat::dict_stamp(builtins, true);
    kept.intact = text_helpers_checked(globals, builtins, kept);
    PyErr_Clear();
    if (kept.booleans) kept.stamps[2] = compat::dict_stamp(kept.booleans, true);
    if (kept.math_dict) kept.stamps[3] = compat::dict_stamp(kept.math_dict, true);
    return kept.intact;
}

bool ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// Whether `text[i:n]` is all ASCII digits, at least one.
bool digits_to_end(int kind, const void* data, Py_ssize_t i, Py_ssize_t n) {
    if (i >= n) return false;
    for (; i < n; i++)
        if (!ascii_digit(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// fullmatch of `[+-]?(?:0|[1-9][0-9]*)`.
bool integer_form(int kind, const void* data, Py_ssize_t n) {
    Py_ssize_t i = 0;
    const Py_UCS4 c0 = PyUnicode_READ(kind, data, 0);
    if (c0 == '+' || c0 == '-') i++;
    if (i >= n) return false;
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c == '0') return i + 1 == n;
    return c >= '1' && c <= '9' && (i + 1 == n || digits_to_end(kind, data, i + 1, n));
}

// fullmatch of `[+-]?(?:[0-9]+\.[0-9]*|\.[0-9]+|[0-9]+(?=[eE]))(?:[eE][+-]?[0-9]+)?`:
// digits and a point with digits on at least one side, or digits followed
// by an exponent, then an exponent or nothing.
bool decimal_form(int kind, const void* data, Py_ssize_t n) {
    Py_ssize_t i = 0;
    const Py_UCS4 c0 = PyUnicode_READ(kind, data, 0);
    if (c0 == '+' || c0 == '-') i++;
    const Py_ssize_t whole = i;
    while (i < n && ascii_digit(PyUnicode_READ(kind, data, i))) i++;
    const bool has_whole = i > whole;
    bool needs_exponent = false;
    if (i < n && PyUnicode_READ(kind, data, i) == '.') {
        const Py_ssize_t fraction = ++i;
        while (i < n && ascii_digit(PyUnicode_READ(kind, data, i))) i++;
        if (!has_whole && i == fraction) return false;
    } else if (has_whole) {
        needs_exponent = true;
    } else {
        return false;
    }
    if (i == n) return !needs_exponent;
    const Py_UCS4 e = PyUnicode_READ(kind, data, i);
    if (e != 'e' && e != 'E') return false;
    i++;
    if (i < n) {
        const Py_UCS4 sign = PyUnicode_READ(kind, data, i);
        if (sign == '+' || sign == '-') i++;
    }
    return digits_to_end(kind, data, i, n);
}

// Whether the ASCII text `text` (n letters) is `word` in any mix of cases.
bool same_word(const Py_UCS1* text, const char* word, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS1 c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<Py_UCS1>(c - 'A' + 'a');
        if (c != static_cast<Py_UCS1>(word[i])) return false;
    }
    return true;
}

// typecast_str(text) for an exact str, as the function computes it (see
// tavik/utils/strings.py), or nullptr, with no exception, where the function
// is left to answer: a conversion that fails other than with the ValueError
// the function catches, and the case-folding of a text that is not ASCII.
Ref convert_text(PyObject* text) {
    if (compat::str_ready(text) < 0) {
        PyErr_Clear();
        return {};
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n == 0) return Ref::borrow(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_UCS4 first = PyUnicode_READ(kind, data, 0);
    if (first != 0 && first < 128 && std::strchr(kNumberStart, static_cast<int>(first))) {
        if (integer_form(kind, data, n)) {
            if (PyObject* number = PyLong_FromUnicodeObject(text, 10)) return Ref::steal(number);
            const bool too_long = PyErr_ExceptionMatches(PyExc_ValueError);
            PyErr_Clear();
            return too_long ? Ref::borrow(text) : Ref{};
        }
        if (decimal_form(kind, data, n)) {
            PyObject* number = PyFloat_FromString(text);
            if (!number) {
                PyErr_Clear();
                return {};
            }
            if (std::isfinite(PyFloat_AS_DOUBLE(number))) return Ref::steal(number);
            Py_DECREF(number);
        }
        return Ref::borrow(text);
    }
    if (n == 4 || n == 5) {
        if (!PyUnicode_IS_ASCII(text)) return {};
        const auto* letters = static_cast<const Py_UCS1*>(data);
        if (n == 4 && same_word(letters, "true", 4)) return Ref::borrow(Py_True);
        if (n == 5 && same_word(letters, "false", 5)) return Ref::borrow(Py_False);
    }
    return Ref::borrow(text);
}

// typecast_str(value), `fn` being what the module-level name holds now,
// where it is known without the call: `fn` is the package's function,
// running the code it had when imported, and nothing watches Python code
// run (a tracer, a profiler, a monitoring tool), which would see the call.
// Its first test returns a value that is not exactly a str unchanged (`type`
// and `str` naming the built-ins): a level or a value converted before (a
// number, a flag, None) costs the store nothing.  A text is converted here
// while the module's helpers are its own (text_helpers).  nullptr, with no
// exception, when the call must be made.
Ref typecast_known(PyObject* fn, PyObject* value) {
    if (fn != g_typecast || !g_typecast_code || PyFunction_GET_CODE(fn) != g_typecast_code ||
        !compat::unwatched_code(g_typecast_code) || !builtin_names(fn))
        return {};
    if (Py_TYPE(value) != &PyUnicode_Type) return Ref::borrow(value);
    return text_helpers(fn) ? convert_text(value) : Ref{};
}

Ref Configuration_setitem(Args a) {
    PyObject* self = a[0];
    PyObject* key = a[1];
    PyObject* cls = frame::defining_class(a);
    // super().__setitem__, resolved before the value is converted.  A plain
    // function found on the next class is called with self prepended, which
    // is what the bound method would do, without making the super object.
    Ref unbound, bound;
    PyObject* raw = setitem_facts(Py_TYPE(self), cls).next;
    if (raw && PyType_HasFeature(Py_TYPE(raw), Py_TPFLAGS_METHOD_DESCRIPTOR))
        unbound = Ref::borrow(raw);
    else
        bound = frame::super_attr(a, n_setitem);
    Ref typecast = frame::global(n_typecast_str);
    Ref value = typecast_known(typecast.get(), a[2]);
    if (!value) value = frame::call(typecast.get(), {a[2]});
    if (unbound) {
        // typecast_str may have changed the classes: the facts are re-read.
        if (unbound.get() == g_nfb_setitem &&
            setitem_facts(Py_TYPE(self), cls).nfb_stores_plain && !is_dotted(key)) {
            frame::check(PyDict_SetItem(self, key, value.get()));
        } else {
            frame::call(unbound.get(), {self, key, value.get()});
        }
    } else {
        frame::call(bound.get(), {key, value.get()});
    }
    return frame::none();
}

// self[key] = value from a C slot: the class's own __setitem__ while it is
// this module's function (skipping the generic slot's method lookup and
// call), and otherwise what the interpreter's generic slot does; deletion
// always the generic way.
Name n_delitem("__delitem__");
frame::OwnMethod own_setitem(n_setitem, Configuration_setitem);

int configuration_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    PyObject* r;
    if (!value) {
        r = frame::call_special(self, n_delitem.get(), {key});
    } else if (PyObject* func = own_setitem.find(Py_TYPE(self))) {
        r = frame::call_function_raw(func, {self, key, value});  // holds func for the call
    } else {
        r = frame::call_special(self, n_setitem.get(), {key, value});
    }
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// self[key] = value as Configuration_setitem does it when nothing in it runs
// code: type(self).__setitem__ is this module's, whose super().__setitem__
// is NestedFieldBag's storing a plain key with dict's own store; the key is
// a str without a dot; and typecast_str, as read last and unchanged since,
// is known to give what it gives without the call (typecast_known).  The
// value to store, for the fieldbag module's update, which then makes that
// store itself (frame::StoreHooks); nullptr, with no exception, otherwise.
// The classes are asked after the conversion, whose allocation may have run
// a collection, and so code.
PyObject* plain_store(PyObject* self, PyObject* key, PyObject* value) noexcept {
    if (!PyUnicode_CheckExact(key)) return nullptr;
    PyObject* typecast = frame::global_kept(n_typecast_str);
    try {
        Ref stored = typecast ? typecast_known(typecast, value) : Ref{};
        if (!stored) return nullptr;
        PyTypeObject* t = Py_TYPE(self);
        PyObject* func = own_setitem.find(t);
        if (!func) return nullptr;
        PyObject* cls = reinterpret_cast<frame::Function*>(func)->klass;
        if (!cls || !PyType_Check(cls) ||
            !PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(cls)))
            return nullptr;
        const SetitemFacts f = setitem_facts(t, cls);
        const bool plain = f.next && f.next == g_nfb_setitem && f.nfb_stores_plain &&
                           PyType_HasFeature(Py_TYPE(f.next), Py_TPFLAGS_METHOD_DESCRIPTOR) &&
                           !is_dotted(key);
        return plain ? stored.release() : nullptr;
    } catch (...) {
        PyErr_Clear();
        return nullptr;
    }
}

Ref Configuration_load_cfgs(Args a) {
    PyObject* self = a[0];
    PyObject* files = a[1];
    Ref configparser = frame::global(n_configparser);
    Ref parser_type = frame::getattr(configparser.get(), n_ConfigParser);
    Ref delimiters = frame::own(Py_BuildValue("(s)", "="));
    Ref comment_prefixes = frame::own(Py_BuildValue("(s)", "#"));
    Ref parser = call_kw(parser_type.get(), {&n_delimiters, &n_comment_prefixes},
                         {delimiters.get(), comment_prefixes.get()});
    Ref loaded_files = frame::call_method(parser.get(), n_read, {files});
    Ref update = frame::getattr(self, n_update);
    frame::call(update.get(), {parser.get()});
    Ref pop = frame::getattr(self, n_pop);
    configparser = frame::global(n_configparser);
    Ref defaultsect = frame::getattr(configparser.get(), n_DEFAULTSECT);
    frame::call(pop.get(), {defaultsect.get()});
    return loaded_files;
}

Ref Configuration_load_yamls(Args a) {
    PyObject* self = a[0];
    Ref paths = frame::own(PySequence_List(a[1]));
    Ref loaded = frame::own(PyList_New(0));
    static Name mode("r");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paths.get()); i++) {
        Ref path = Ref::borrow(PyList_GET_ITEM(paths.get(), i));
        Ref os = frame::global(n_os);
        Ref os_path = frame::getattr(os.get(), n_path);
        Ref isfile = frame::getattr(os_path.get(), n_isfile);
        if (!frame::truthy(frame::call(isfile.get(), {path.get()}).get())) continue;
        Ref file = frame::call(frame::builtin(n_open), {path.get(), mode.get()});
        with_statement(file.get(), [&] {
            Ref update = frame::getattr(self, n_update);
            Ref yaml = frame::global(n_yaml);
            Ref document = frame::call_method(yaml.get(), n_safe_load, {file.get()});
            frame::call(update.get(), {document.get()});
        });
        frame::check(PyList_Append(loaded.get(), path.get()));
    }
    return frame::own(PyList_AsTuple(loaded.get()));
}

Ref Configuration_load_entrypoint(Args a) {
    PyObject* self = a[0];
    Ref loaded = frame::own(PyList_New(0));
    Ref iter_entry_points = frame::global(n_iter_entry_points);
    Ref entry_points = call_kw(iter_entry_points.get(), {&n_group}, {a[1]});
    Ref it = frame::iter(entry_points.get());
    while (Ref ep = frame::next(it.get())) {
        try {
            Ref update = frame::getattr(self, n_update);
            Ref object = frame::call_method(ep.get(), n_load);
            frame::call(update.get(), {object.get()});
        } catch (const frame::Error& e) {
            if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_Exception)) throw;
            // The logged traceback shows this method, as it would for a
            // Python method catching the exception.
            frame::add_traceback(a.func->tb_name, e.line);
            frame::Caught caught;
            Ref logger = frame::global(n_logger);
            Ref dist = frame::getattr(ep.get(), n_dist);
            Ref text = frame::str(dist.get());
            Ref message = frame::own(PyUnicode_Concat(n_failed.get(), text.get()));
            frame::call_method(logger.get(), n_exception, {message.get()});
            continue;
        }
        frame::check(PyList_Append(loaded.get(), ep.get()));
    }
    return loaded;
}

// ---------------------------------------------------------------------------
// iter_entry_points without pkg_resources: the entry points that
// importlib.metadata finds, each bound to a distribution whose text form is
// "<name> <version>".  The function's closure holds (Distribution class,
// importlib.metadata.entry_points).

const char kIterEntryPointsDoc[] =
    "Returns an iterator over the entry points of `group` (only those named\n"
    "`name` when it is given) published by the installed distributions, in the\n"
    "order importlib.metadata finds them. Each entry point has load(), and its\n"
    "`dist` shows as the distribution's name and version.";

const char kDistributionDoc[] =
    "An installed distribution, read through the one it wraps; its text form\n"
    "is its name and version.";

Ref Distribution_init(Args a) {
    frame::check(PyObject_SetAttr(a[0], n_private_dist.get(), a[1]));
    return frame::none();
}

Ref Distribution_read_text(Args a) {
    Ref dist = frame::getattr(a[0], n_private_dist);
    return frame::call_method(dist.get(), n_read_text, {a[1]});
}

Ref Distribution_locate_file(Args a) {
    Ref dist = frame::getattr(a[0], n_private_dist);
    return frame::call_method(dist.get(), n_locate_file, {a[1]});
}

Ref Distribution_str(Args a) {
    static Name fmt("%s %s");
    Ref dist_name = frame::getattr(a[0], n_plain);
    Ref version = frame::getattr(a[0], n_version);
    Ref args = frame::own(PyTuple_Pack(2, dist_name.get(), version.get()));
    return frame::format(fmt.get(), args.get());
}

Ref iter_entry_points_impl(Args a) {
    PyObject* closure = a.func->closure;
    PyObject* distribution = PyTuple_GET_ITEM(closure, 0);
    PyObject* entry_points = PyTuple_GET_ITEM(closure, 1);
    PyObject* group = a[0];
    PyObject* name = a[1];
    Ref found = call_kw(entry_points, {&n_group}, {group});
    Ref result = frame::own(PyList_New(0));
    // Every distribution is read once; the entry points of one distribution
    // come together, so only the distributions already read are skipped.
    std::vector<Ref> seen;
    Ref it = frame::iter(found.get());
    while (Ref ep = frame::next(it.get())) {
        Ref dist = frame::getattr(ep.get(), n_dist);
        if (dist.get() == Py_None) {  // not tied to a distribution: as found
            Ref ep_name = frame::getattr(ep.get(), n_plain);
            if (name == Py_None ||
                frame::check(PyObject_RichCompareBool(ep_name.get(), name, Py_EQ)))
                frame::check(PyList_Append(result.get(), ep.get()));
            continue;
        }
        bool known = false;
        for (const Ref& d : seen) known = known || d.get() == dist.get();
        if (known) continue;
        seen.push_back(dist);
        Ref wrapped = frame::call(distribution, {dist.get()});
        Ref all = frame::getattr(wrapped.get(), n_entry_points);
        Ref select = frame::getattr(all.get(), n_select);
        Ref mine = name == Py_None ? call_kw(select.get(), {&n_group}, {group})
                                   : call_kw(select.get(), {&n_group, &n_plain}, {group, name});
        Ref mine_it = frame::iter(mine.get());
        while (Ref e = frame::next(mine_it.get()))
            frame::check(PyList_Append(result.get(), e.get()));
    }
    return frame::iter(result.get());
}

void bind_iter_entry_points(frame::Body& b) {
    try {
        b.from_import("pkg_resources", {"iter_entry_points"});
        return;
    } catch (const frame::Error&) {
        // Not installed (setuptools is optional, and recent releases no longer
        // ship the module), or its import refused by a warnings filter.
        if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_Warning))
            throw;
        PyErr_Clear();
    }
    Ref metadata = frame::own(PyImport_ImportModule("importlib.metadata"));
    Ref base = frame::own(PyObject_GetAttrString(metadata.get(), "Distribution"));
    Ref entry_points = frame::own(PyObject_GetAttrString(metadata.get(), "entry_points"));
    const char* owner = "iter_entry_points.<locals>.Distribution";
    frame::ClassDef c(b, "Distribution", {base.get()}, kDistributionDoc);
    c.set("__qualname__", frame::unicode(owner).get());
    c.def({"__init__",
           {"self", "dist"},
           Distribution_init,
           nullptr,
           0,
           {},
           "iter_entry_points.<locals>.Distribution.__init__"});
    c.def({"read_text",
           {"self", "filename"},
           Distribution_read_text,
           nullptr,
           0,
           {},
           "iter_entry_points.<locals>.Distribution.read_text"});
    c.def({"locate_file",
           {"self", "path"},
           Distribution_locate_file,
           nullptr,
           0,
           {},
           "iter_entry_points.<locals>.Distribution.locate_file"});
    c.def({"__str__",
           {"self"},
           Distribution_str,
           nullptr,
           0,
           {},
           "iter_entry_points.<locals>.Distribution.__str__"});
    Ref distribution = c.build();
    // The class belongs to the function, not to the module namespace.
    frame::check(PyDict_DelItemString(b.dict(), "Distribution"));
    Ref closure = frame::own(PyTuple_Pack(2, distribution.get(), entry_points.get()));
    Ref fn = frame::make_function({"iter_entry_points",
                                   {"group", "name"},
                                   iter_entry_points_impl,
                                   kIterEntryPointsDoc,
                                   0,
                                   {Py_None}},
                                  nullptr, closure.get());
    b.set("iter_entry_points", fn.get());
}

void body(frame::Body& b) {
    frame::builtin(n_open);
    b.import("os");
    b.import("yaml");
    b.import("logging");
    b.import("configparser");
    bind_iter_entry_points(b);
    b.from_import("collections.abc", {"Mapping"});
    b.relative_import("fieldbag", {"NestedFieldBag"});
    b.from_import("tavik.utils.strings", {"typecast_str"});
    {
        Ref typecast = frame::global(n_typecast_str);
        if (PyFunction_Check(typecast.get())) {
            Py_XSETREF(g_typecast, typecast.new_ref());
            Py_XSETREF(g_typecast_code, Py_NewRef(PyFunction_GET_CODE(typecast.get())));
        }
    }
    {
        Ref logging = frame::global(n_logging);
        Ref get_logger = frame::getattr(logging.get(), n_getLogger);
        Ref name = frame::global(n_name);
        Ref logger = frame::call(get_logger.get(), {name.get()});
        b.set("logger", logger.get());
    }
    {
        Ref base = frame::global(n_NestedFieldBag);
        Ref base_setitem = frame::getattr(base.get(), n_setitem);
        // Kept for the life of the process, like the module.
        Py_XSETREF(g_NestedFieldBag, base.new_ref());
        Py_XSETREF(g_nfb_setitem, base_setitem.new_ref());
        frame::ClassDef c(b, "Configuration", {base.get()});
        c.def({"copy", {"self"}, Configuration_copy, kCopyDoc});
        c.def({"__setitem__",
               {"self", "key", "value"},
               Configuration_setitem,
               nullptr,
               frame::SUPER});
        c.def({"load_cfgs", {"self", "*files"}, Configuration_load_cfgs});
        c.def({"load_yamls", {"self", "*files"}, Configuration_load_yamls});
        c.def({"load_entrypoint",
               {"self", "group"},
               Configuration_load_entrypoint,
               kLoadEntrypointDoc});
        Ref cls = c.build();
        // The base's read and membership slots, where they are the bag's own
        // (each checks type(self)'s method at every call): the class gives
        // __getitem__ and __contains__ no definition of its own.
        const frame::BagSlots* bag = frame::bag_slots();
        auto* bt =
            PyType_Check(base.get()) ? reinterpret_cast<PyTypeObject*>(base.get()) : nullptr;
        frame::install_slot(cls.get(), [&](PyTypeObject* t) {
            t->tp_as_mapping->mp_ass_subscript = configuration_ass_subscript;
            if (!bag || !bt || !bt->tp_as_mapping || !bt->tp_as_sequence) return;
            if (bag->subscript && bt->tp_as_mapping->mp_subscript == bag->subscript)
                t->tp_as_mapping->mp_subscript = bag->subscript;
            if (bag->contains && bt->tp_as_sequence->sq_contains == bag->contains)
                t->tp_as_sequence->sq_contains = bag->contains;
        });
        if (frame::StoreHooks* hooks = frame::store_hooks()) hooks->plain_store = plain_store;
    }
}

}  // namespace

TAVIK_MODULE(body, nullptr, false)
