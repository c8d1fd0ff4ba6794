// Raising, handled exceptions, traceback entries, unpacking, slicing and the
// guarded calls into Python.
#include "frame/frame.hpp"
#include "frame/internal.hpp"

#include <cstdarg>
#include <new>
#include <unordered_map>
#include <utility>

namespace frame {

PyObject* Name::make() {
    o_ = PyUnicode_InternFromString(s_);
    if (!o_) fail();
    return o_;
}

// ---------------------------------------------------------------------------
// The boundary.
int to_python() noexcept {
    try {
        throw;
    } catch (const Error& e) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        return e.line;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    return 0;
}

void detail::call_failed(PyObject* tb_name, int line) noexcept {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "function returned NULL without an exception");
        line = 0;
    }
    if (line >= 0) add_traceback(tb_name, line);
}

Ref pass_error(const Args& a, Loc loc) {
#ifdef Py_DEBUG
    if (!PyErr_Occurred()) Py_FatalError("pass_error() without an exception set");
#endif
    add_traceback(a.func->tb_name, static_cast<int>(loc.line()));
    return Ref();
}

// ---------------------------------------------------------------------------
// Calls.  Each call into another Python object counts against the recursion
// limit, as the interpreter's own calls of Python objects do.

Ref call_args(PyObject* callable, PyObject* const* args, size_t nargs, PyObject* kwnames,
              Loc loc) {
    RecursionGuard guard(" while calling a Python object", loc);
    return own(PyObject_Vectorcall(callable, args, nargs, kwnames), loc);
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, Loc loc) {
    return call_args(callable, args.begin(), args.size(), nullptr, loc);
}

Ref call_tuple(PyObject* callable, PyObject* args, PyObject* kwargs, Loc loc) {
    Ref empty;
    if (!args) {
        empty = own(PyTuple_New(0), loc);
        args = empty.get();
    }
    RecursionGuard guard(" while calling a Python object", loc);
    return own(PyObject_Call(callable, args, kwargs), loc);
}

Ref call_method(PyObject* obj, Name& name, std::initializer_list<PyObject*> args, Loc loc) {
    // stack[0] is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* stack[9];
    size_t n = args.size() + 1;
    if (n > 8) {
        Ref meth = getattr(obj, name, loc);
        return call_args(meth.get(), args.begin(), args.size(), nullptr, loc);
    }
    stack[1] = obj;
    size_t i = 2;
    for (PyObject* a : args) stack[i++] = a;
    PyObject* nm = name.get();
    RecursionGuard guard(" while calling a Python object", loc);
    return own(PyObject_VectorcallMethod(nm, stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr),
               loc);
}

Ref getattr(PyObject* o, Name& name, Loc loc) {
    return own(PyObject_GetAttr(o, name.get()), loc);
}
Ref getattr(PyObject* o, PyObject* name, Loc loc) { return own(PyObject_GetAttr(o, name), loc); }
void setattr(PyObject* o, Name& name, PyObject* v, Loc loc) {
    // PyObject_SetAttr interns the name, then calls the type's slot: a Name
    // is interned already, and the generic slot is called directly.
    PyObject* key = name.get();
    setattrofunc set = Py_TYPE(o)->tp_setattro;
    check(set == PyObject_GenericSetAttr ? set(o, key, v) : PyObject_SetAttr(o, key, v), loc);
}
Ref getitem(PyObject* o, PyObject* key, Loc loc) { return own(PyObject_GetItem(o, key), loc); }
void setitem(PyObject* o, PyObject* key, PyObject* v, Loc loc) {
    check(PyObject_SetItem(o, key, v), loc);
}
void delitem(PyObject* o, PyObject* key, Loc loc) { check(PyObject_DelItem(o, key), loc); }
bool truthy(PyObject* o, Loc loc) { return check(PyObject_IsTrue(o), loc) != 0; }
namespace {
Name n_class_attr("__class__");
}  // namespace

// The generic attribute lookup, and object's own descriptor first in the
// method order.  Kept per type; no user code runs.
bool class_is_type(PyTypeObject* t) {
    if (t->tp_getattro != PyObject_GenericGetAttr) return false;
    static TypeCache<bool> known;
    return known.get(t, [](PyTypeObject* type) {
        PyObject* name = n_class_attr.get();
        PyObject* found = compat::type_lookup(type, name);
        return found && found == compat::type_lookup(&PyBaseObject_Type, name);
    });
}

bool isinstance(PyObject* o, PyObject* cls, Loc loc) {
    // Against a class whose metaclass is `type` itself, isinstance() asks no
    // __instancecheck__: the method order of o's type answers, and where it
    // says no, o.__class__ is asked, which for most types is that type again.
    if (PyType_CheckExact(cls)) {
        if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cls))) return true;
        if (class_is_type(Py_TYPE(o))) return false;
    }
    return check(PyObject_IsInstance(o, cls), loc) != 0;
}
bool contains(PyObject* container, PyObject* item, Loc loc) {
    return check(PySequence_Contains(container, item), loc) != 0;
}
Ref str(PyObject* o, Loc loc) { return own(PyObject_Str(o), loc); }
Ref repr(PyObject* o, Loc loc) { return own(PyObject_Repr(o), loc); }
Ref iter(PyObject* o, Loc loc) { return own(PyObject_GetIter(o), loc); }
Ref next(PyObject* it, Loc loc) {
    PyObject* r = PyIter_Next(it);
    if (!r && PyErr_Occurred()) fail(loc);
    return Ref::steal(r);
}
Ref unicode(const char* utf8, Loc loc) { return own(PyUnicode_FromString(utf8), loc); }
Ref format(PyObject* fmt, PyObject* args, Loc loc) {
    return own(PyUnicode_Format(fmt, args), loc);
}

// ---------------------------------------------------------------------------
// Raising.
void raise(PyObject* type, PyObject* msg, Loc loc) {
    PyObject* exc = PyObject_CallOneArg(type, msg);
    if (!exc) fail(loc);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    fail(loc);
}

Ref raise_returned(const Args& a, PyObject* type, PyObject* msg, Loc loc) {
    if (PyObject* exc = PyObject_CallOneArg(type, msg)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    }
    return pass_error(a, loc);
}

void raise(PyObject* type, const char* msg, Loc loc) {
    Ref m = unicode(msg, loc);
    raise(type, m.get(), loc);
}

void raisef(PyObject* type, Loc loc, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    PyObject* m = PyUnicode_FromFormatV(fmt, va);
    va_end(va);
    if (!m) fail(loc);
    Ref msg = Ref::steal(m);
    raise(type, msg.get(), loc);
}

void raise_type(PyObject* type, Loc loc) {
    PyErr_SetNone(type);
    fail(loc);
}

// ---------------------------------------------------------------------------
// Handled exceptions.
Caught::Caught() {
    value_ = Ref::steal(compat::take_raised());
    prev_.replace_with(value_.get());
}

Caught::~Caught() { prev_.restore(); }

bool Caught::matches(PyObject* type) const {
    return value_ && PyErr_GivenExceptionMatches(value_.get(), type);
}

void Caught::reraise(Loc loc) {
    compat::set_raised(value_.new_ref());
    fail(loc);
}

// ---------------------------------------------------------------------------
// Unpacking and slicing.
namespace {
// `type(msg)` set as the current exception, as raise() sets it.
void set_error(PyObject* type, PyObject* msg) {
    if (!msg) return;
    if (PyObject* exc = PyObject_CallOneArg(type, msg)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    }
    Py_DECREF(msg);
}
bool too_many(Py_ssize_t n) {
    set_error(PyExc_ValueError,
              PyUnicode_FromFormat("too many values to unpack (expected %zd)", n));
    return false;
}
bool too_few(Py_ssize_t got) {
    set_error(PyExc_ValueError, PyUnicode_FromFormat("need more than %zd value%.1s to unpack",
                                                     got, got == 1 ? "" : "s"));
    return false;
}
}  // namespace

bool try_unpack(PyObject* obj, Py_ssize_t n, Ref* out) {
    // A list, or a tuple iterated as a tuple (a subclass that keeps tuple's
    // own iterator, a named tuple say), read by position as its iterator
    // reads it.
    if (plain_tuple(obj) || PyList_CheckExact(obj)) {
        Py_ssize_t size = Py_SIZE(obj);
        if (size > n) return too_many(n);
        if (size < n) return too_few(size);
        const bool tuple = PyTuple_Check(obj);
        for (Py_ssize_t i = 0; i < n; i++)
            out[i] = Ref::borrow(tuple ? PyTuple_GET_ITEM(obj, i) : PyList_GET_ITEM(obj, i));
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return false;
    auto drop = [out](Py_ssize_t k) {
        for (Py_ssize_t j = 0; j < k; j++) out[j].reset();
    };
    for (Py_ssize_t i = 0; i < n; i++) {
        out[i] = Ref::steal(PyIter_Next(it.get()));
        if (!out[i]) {
            drop(i);
            return PyErr_Occurred() ? false : too_few(i);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra || PyErr_Occurred()) {
        drop(n);
        return extra ? too_many(n) : false;
    }
    return true;
}

void unpack(PyObject* obj, Py_ssize_t n, Ref* out, Loc loc) {
    if (!try_unpack(obj, n, out)) fail(loc);
}

Ref getslice(PyObject* obj, PyObject* start, PyObject* stop, Loc loc) {
    // The slice first: making it may run a collection, which may change
    // the object's class; the slot is read after it.
    Ref slice = own(PySlice_New(start, stop, nullptr), loc);
    PyMappingMethods* mp = Py_TYPE(obj)->tp_as_mapping;
    if (!mp || !mp->mp_subscript) {
        raisef(PyExc_TypeError, loc, "'%.200s' object is unsliceable", Py_TYPE(obj)->tp_name);
    }
    return own(mp->mp_subscript(obj, slice.get()), loc);
}

// ---------------------------------------------------------------------------
// Traceback entries.
namespace {

// One frame object per (entry name, line), made on first use and shared by
// every traceback entry with that name and line: a frame with no locals whose
// code object only carries the name, the file name and the line.
struct EntryKey {
    PyObject* name;  // interned, kept alive by the cache
    int line;
    bool operator==(const EntryKey& o) const { return name == o.name && line == o.line; }
};
struct EntryHash {
    size_t operator()(const EntryKey& k) const noexcept {
        return std::hash<const void*>()(k.name) * 31u + static_cast<size_t>(k.line);
    }
};

std::unordered_map<EntryKey, PyObject*, EntryHash>& frame_cache() {
    static auto* cache = new std::unordered_map<EntryKey, PyObject*, EntryHash>();
    return *cache;
}

PyObject* make_entry_frame(PyObject* name, int line) {
    PyObject* globals = module_globals();
    if (!globals) return nullptr;
    const char* text = PyUnicode_AsUTF8(name);
    if (!text) return nullptr;
    PyCodeObject* code = PyCode_NewEmpty(detail::traceback_file(), text, line);
    if (!code) return nullptr;
    PyFrameObject* f = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Py_DECREF(code);
    if (!f) return nullptr;
    compat::detach_entry_frame(f, line);
    return reinterpret_cast<PyObject*>(f);
}
}  // namespace

void add_traceback(PyObject* name, int line) {
    // The common case, an entry made before under a name already interned,
    // touches neither the pending exception nor the interpreter; only
    // interning and making the frame may clear or raise one, so only they
    // run with the exception put aside.
    if (PyUnicode_CHECK_INTERNED(name)) {
        auto& cache = frame_cache();
        auto found = cache.find({name, line});
        if (found != cache.end()) {
            PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(found->second));
            return;
        }
    }
    PyObject* frame;
    {
        ErrorStash stash;
        PyObject* key = name;
        if (!PyUnicode_CHECK_INTERNED(key)) {
            Py_INCREF(key);
            PyUnicode_InternInPlace(&key);
        } else {
            Py_INCREF(key);
        }
        auto& cache = frame_cache();
        auto found = cache.find({key, line});
        if (found != cache.end()) {
            frame = found->second;
            Py_DECREF(key);
        } else {
            frame = make_entry_frame(key, line);
            if (!frame) {
                PyErr_Clear();
                Py_DECREF(key);
                return;
            }
            cache.emplace(EntryKey{key, line}, frame);  // keeps the key's reference
        }
    }
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
}

void add_traceback(const char* name, int line) {
    PyObject* key;
    {
        ErrorStash stash;
        key = PyUnicode_InternFromString(name);
        if (!key) {
            PyErr_Clear();
            return;
        }
    }
    add_traceback(key, line);
    Py_DECREF(key);
}

}  // namespace frame
