// Everything that differs between the interpreter versions the package builds
// for (CPython 3.10 to 3.13, with 3.14 checked against its headers), and
// every read of an interpreter struct field that the public API does not
// cover.  No other source file tests PY_VERSION_HEX or names a private
// (`_Py...`) symbol or field; tests/test_source_lint.py enforces that.
//
// Each entry says what differs, which public API replaces the field read on
// which version, and why a fast path keeps the read where it does: the
// functions below are inline and cost what the field read cost before.
//
// 3.14, from its headers and What's New (nothing here could be run on it):
// - PyWeakref_GetObject/PyWeakref_GET_OBJECT are deprecated (removed in
//   3.15): weakref_get reads PyWeakReference.wr_object (still there) with
//   the GIL, and uses PyWeakref_GetRef without it, from 3.13 on.
// - PyDictObject.ma_version_tag is gone (deprecated since 3.12): dict_stamp
//   reads it before 3.12 only and counts dict watcher events from 3.12 on
//   (PyDict_AddWatcher, PyDict_Watch and PyInterpreterState_GetDict are
//   unchanged).
// - PyUnicode_READY is a no-op kept for old code: called before 3.12 only.
// - _PyType_Lookup, PyType_GetDict, PyUnstable_Type_AssignVersionTag,
//   tp_dict, tp_mro, tp_version_tag and PyASCIIObject.hash are unchanged;
//   the public getter of a str's cached hash
//   (PyUnstable_Unicode_GET_CACHED_HASH) only arrives in 3.15, used from
//   there on.
// - Py_TPFLAGS_VALID_VERSION_TAG is no longer set (as in 3.13): a tag of 0
//   is the only invalid one.
// - PyFrame_New, PyCode_NewEmpty and PyTraceBack_Here, which make the
//   traceback entries, are unchanged; frame fields are written on 3.10 only.
// - Py_mod_multiple_interpreters and Py_mod_gil keep their 3.12/3.13 meaning.
// - The layouts of inline attribute values and shared keys are read on 3.11
//   to 3.13 only (inline_values): 3.14 reads attributes through the instance
//   dictionary, as 3.10 does.
// - PyMonitoring_EnterScope, PyThreadState.c_tracefunc/c_profilefunc,
//   PyCodeObject._co_monitoring and PyFunctionObject.func_builtins are
//   unchanged; the branch event is split into BRANCH_LEFT and BRANCH_RIGHT
//   (BRANCH becomes derived from them).
// - PyUnstable_Long_IsCompact and PyUnstable_Long_CompactValue become
//   exported functions instead of inline ones: compact_int leaves a
//   position to PyLong_AsSsize_t there, as before 3.12.
// - The C recursion limit is a limit of the machine stack pointer, kept
//   outside PyThreadState (no c_recursion_remaining): RecursionCount calls
//   Py_EnterRecursiveCall and Py_LeaveRecursiveCall there, as on 3.10 and
//   3.11.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <new>

namespace compat {

// ---------------------------------------------------------------------------
// Exceptions.

// 3.12 keeps the raised exception as one object (PyErr_GetRaisedException /
// PyErr_SetRaisedException); before, it is a (type, value, traceback)
// triple that may be unnormalised.

// Takes the raised exception out of the thread state: a new reference to the
// normalised exception, its traceback attached, or nullptr when none is set.
inline PyObject* take_raised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return v;
#endif
}

// Raises `exc` (stolen), with the traceback it carries.
inline void set_raised(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                  PyException_GetTraceback(exc));
#endif
}

// Raises `exc` (stolen) as a thrown one: from 3.12 with the traceback it
// carries, before with `tb` (borrowed, may be nullptr) as the thread state's
// traceback, as the interpreter's own generator.throw() does on each.
inline void set_thrown(PyObject* exc, PyObject* tb) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    (void)tb;
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, Py_XNewRef(tb));
#endif
}

// The raised exception kept aside exactly as the thread state held it
// (unnormalised before 3.12), to be put back unchanged.
struct PendingError {
    PyObject* exc = nullptr;
#if PY_VERSION_HEX < 0x030C0000
    PyObject *type = nullptr, *tb = nullptr;
#endif
    void take() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exc = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type, &exc, &tb);
#endif
    }
    void put_back() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc);
#else
        PyErr_Restore(type, exc, tb);
#endif
    }
};

// The handled exception (sys.exc_info()): one object from 3.11
// (PyErr_GetHandledException), a triple before.
struct HandledError {
    PyObject* value = nullptr;
#if PY_VERSION_HEX < 0x030B0000
    PyObject *type = nullptr, *tb = nullptr;
#endif
    // Keeps the current handled exception and makes `exc` (borrowed, may be
    // nullptr) the handled one.
    void replace_with(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
        value = PyErr_GetHandledException();
        PyErr_SetHandledException(exc);
#else
        PyErr_GetExcInfo(&type, &value, &tb);
        if (exc) {
            PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                             PyException_GetTraceback(exc));
        } else {
            PyErr_SetExcInfo(nullptr, nullptr, nullptr);
        }
#endif
    }
    // Makes the kept exception the handled one again.
    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030B0000
        PyErr_SetHandledException(value);
        Py_XDECREF(value);
#else
        PyErr_SetExcInfo(type, value, tb);
#endif
    }
};

// ---------------------------------------------------------------------------
// Attributes.

// An attribute that may be missing: 1 with a new reference in *result, 0
// with nullptr when the lookup raised AttributeError (cleared), -1 with
// another error set.  The same answer as PyObject_GetAttr followed by
// clearing an AttributeError, but a type that uses the generic lookup
// answers "missing" without making the exception first.
// PyObject_GetOptionalAttr from 3.13 (unchanged in 3.14); its exported
// forerunner _PyObject_LookupAttr before.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// ---------------------------------------------------------------------------
// Traceback entry frames.

// A frame made by PyFrame_New for a traceback entry: before 3.11 it links to
// the calling frame and its line is the frame's own field, so the line is
// written and the link dropped (there is no public API for either on 3.10);
// from 3.11 such a frame has no caller and its line is the code object's
// first line, which PyCode_NewEmpty set.
inline void detach_entry_frame(PyFrameObject* f, int line) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    f->f_lineno = line;
    Py_CLEAR(f->f_back);  // the entry stands for itself, not for the caller
#else
    (void)f;
    (void)line;
#endif
}

// ---------------------------------------------------------------------------
// Types.

#if PY_VERSION_HEX < 0x030C0000
// Gives a type without a valid version tag one, as the interpreter's own
// lookup of a name on a type does before it keeps the answer; on 3.10 and
// 3.11 that lookup (_PyType_Lookup) is the only way to one.  A class whose
// tag a change has dropped otherwise waits for the interpreter's next lookup
// on it, which the package's own paths (its slots, its class calls) no
// longer make.  The lookup reads the namespaces of the method order as any
// attribute lookup does; the pending exception, if any, is kept aside.
[[gnu::noinline, gnu::cold]] inline void assign_version_tag(PyTypeObject* type) noexcept {
    static PyObject* name = PyUnicode_InternFromString("__init__");
    PyObject *type_, *value, *tb;
    PyErr_Fetch(&type_, &value, &tb);
    if (name) (void)_PyType_Lookup(type, name);
    PyErr_Clear();
    PyErr_Restore(type_, value, tb);
}
#endif

// The version tag of a type, or 0 when it has none that the interpreter
// keeps up to date.  A type without a tag is given one (3.12 on through
// PyUnstable_Type_AssignVersionTag); 3.13 no longer sets
// Py_TPFLAGS_VALID_VERSION_TAG and a tag of 0 is the only invalid one.
// tp_version_tag has no public getter on any version; the read is what
// makes TypeCache cheap.
inline unsigned int type_version_tag(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (type->tp_version_tag == 0) PyUnstable_Type_AssignVersionTag(type);
#else
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) assign_version_tag(type);
#endif
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// Whether the type holds a valid version tag now, without giving it one.
inline bool type_version_valid(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return type->tp_version_tag != 0;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}

// The type's own namespace dict, borrowed (kept alive by the type), or
// nullptr.  PyType_GetDict (3.12+) is the public getter; it returns a new
// reference, and from 3.12 it is the only way to a static built-in type's
// namespace, which lives in the interpreter state.  A heap type's namespace
// is its tp_dict on every version: read directly on the lookup paths.
inline PyObject* type_dict(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        PyObject* dict = PyType_GetDict(type);
        Py_XDECREF(dict);  // the type (or the interpreter) keeps it alive
        return dict;
    }
#endif
    return type->tp_dict;
}

// The type's method resolution order (a tuple, borrowed), or nullptr before
// PyType_Ready.  The public way is the __mro__ attribute, which goes through
// the metaclass's attribute lookup (user code, and slow): the fast paths
// need the tuple the interpreter itself walks, so the field is read.
inline PyObject* type_mro(PyTypeObject* type) noexcept { return type->tp_mro; }

// `name` looked up along the type's method order through the interpreter's
// attribute cache: borrowed, nullptr when absent (no exception set).  No
// public API offers the cached lookup on any version (3.10-3.14);
// frame::mro_lookup_raw is the uncached public-API walk.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept {
    return _PyType_Lookup(type, name);
}

// ---------------------------------------------------------------------------
// Strings.

// PyUnicode_READY: needed before 3.12 (legacy strings), a no-op after.
// Returns -1 with an exception set on failure.
inline int str_ready(PyObject* s) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(s);
#else
    (void)s;
    return 0;
#endif
}
inline bool str_is_ready(PyObject* s) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_IS_READY(s);
#else
    (void)s;
    return true;
#endif
}

// The hash an exact str has cached, or -1 when it has not been computed.
// PyObject_Hash would compute it (a pass over the text) where the fast
// comparisons only want to know whether two cached hashes already differ;
// the public getter PyUnstable_Unicode_GET_CACHED_HASH arrives in 3.15.
inline Py_hash_t str_cached_hash(PyObject* s) noexcept {
#if PY_VERSION_HEX >= 0x030F00A1
    return PyUnstable_Unicode_GET_CACHED_HASH(s);
#else
    return reinterpret_cast<PyASCIIObject*>(s)->hash;
#endif
}

// ---------------------------------------------------------------------------
// State the package's modules share at the C++ level: one T per process,
// made by the first module that asks for it under `key` and kept for the
// life of the process in the interpreter's own dict (out of reach of Python
// code).  `make` fills a new one and tells whether it could; `unmake` undoes
// what it did when the T is not kept after all.  nullptr, without an
// exception, when there is none.
template <class T, class Make, class Unmake>
T* shared_state(const char* key, Make make, Unmake unmake) noexcept {
    PyObject* idict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!idict) return nullptr;
    PyObject* found = PyDict_GetItemString(idict, key);  // borrowed; no exception
    if (found && PyCapsule_IsValid(found, key))
        return static_cast<T*>(PyCapsule_GetPointer(found, key));
    auto* made = new (std::nothrow) T{};
    if (!made) return nullptr;
    PyObject* capsule = make(*made) ? PyCapsule_New(made, key, nullptr) : nullptr;
    if (!capsule || PyDict_SetItemString(idict, key, capsule) < 0) {
        PyErr_Clear();
        Py_XDECREF(capsule);
        unmake(*made);
        delete made;
        return nullptr;
    }
    Py_DECREF(capsule);
    return made;
}

// ---------------------------------------------------------------------------
// Dicts.

// A stamp of a dict that changes whenever the dict changes, for caches of
// what was read from it: before 3.12 its version; from 3.12 a count of the
// changes of every dict the package watches, kept by dict watchers that the
// package's modules share (an interpreter has only eight).  There are two
// counts: one for namespaces (modules, builtins), which change seldom, and
// one for the instance dictionaries of objects, which change with every
// attribute store, so that those stores leave what was read from namespaces
// valid.  watch_dict starts the count for a dict and tells whether it
// could; a dict it was not given for has no stamp (0).
enum class Watched { namespaces = 0, instances = 1 };

#if PY_VERSION_HEX >= 0x030C0000
struct DictChanges {
    int watcher[2] = {-1, -1};
    std::uint64_t count[2] = {1, 1};
};
// The counts shared by the modules (shared_state), so that every module
// finds the first one's.
inline DictChanges* dict_changes() noexcept {
    static DictChanges* shared = nullptr;
    if (shared) return shared;
    shared = shared_state<DictChanges>("tavik.datastructures dict changes",
                                       [](DictChanges& c) noexcept {
        c.watcher[0] = PyDict_AddWatcher(
            [](PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept -> int {
            dict_changes()->count[0]++;
            return 0;
        });
        c.watcher[1] = c.watcher[0] < 0
                           ? -1
                           : PyDict_AddWatcher([](PyDict_WatchEvent, PyObject*, PyObject*,
                                                  PyObject*) noexcept -> int {
            dict_changes()->count[1]++;
            return 0;
        });
        return c.watcher[1] >= 0;
    }, [](DictChanges& c) noexcept {
        for (int w : c.watcher)
            if (w >= 0) PyDict_ClearWatcher(w), PyErr_Clear();
    });
    return shared;
}
#endif

inline bool watch_dict(PyObject* d, Watched kind = Watched::namespaces) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    DictChanges* c = dict_changes();
    if (!c || PyDict_Watch(c->watcher[static_cast<int>(kind)], d) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
#else
    (void)kind;
    return PyDict_Check(d);
#endif
}

inline std::uint64_t dict_stamp(PyObject* d, bool watched,
                                Watched kind = Watched::namespaces) noexcept {
    if (!watched) return 0;
#if PY_VERSION_HEX >= 0x030C0000
    (void)d;
    return dict_changes()->count[static_cast<int>(kind)];
#else
    (void)kind;
    return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#endif
}

// ---------------------------------------------------------------------------
// Ints.

// The value of the exact int `n` where it is compact (a small int, stored in
// one digit) and the test and the read are inline (3.12 and 3.13: the
// unstable API's static inline functions, macros of the private ones); false
// otherwise, and PyLong_AsSsize_t decides.  A compact int always fits a
// Py_ssize_t.
inline bool compact_int(PyObject* n, Py_ssize_t& out) noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
    const auto* v = reinterpret_cast<const PyLongObject*>(n);
    if (!PyUnstable_Long_IsCompact(v)) return false;
    out = PyUnstable_Long_CompactValue(v);
    return true;
#else
    (void)n;
    (void)out;
    return false;
#endif
}

// Whether the stamp of an instance's dictionary (made by
// PyObject_GenericGetDict) changes with every store to the instance's
// attributes.  Before 3.12 every store bumps the dictionary's version; on
// 3.12 the dictionary, once made, takes the attributes over, so that every
// store goes through it and its watchers.  From 3.13 the instance keeps its
// attributes inline next to the dictionary that shares them, and a store
// through the instance need not tell the dictionary's watchers (3.13.0 does
// not): no stamp covers them.
inline constexpr bool instance_dict_stamped = PY_VERSION_HEX < 0x030D0000;
// Whether an allocation never runs a collection (and so no finalizer and no
// weak reference callback) itself: from 3.12 it only asks for one, which the
// interpreter runs at its next check between instructions.
inline constexpr bool allocation_runs_no_collection = PY_VERSION_HEX >= 0x030C0000;
// Whether instances of Python classes keep their attributes inline, without
// a dictionary until one is asked for (3.11 on).
inline constexpr bool instance_attributes_inline = PY_VERSION_HEX >= 0x030B0000;

// The dictionary of the instance `obj` (borrowed), made first where the
// instance keeps its attributes inline; nullptr, with no exception, where it
// has none or it could not be made.  The attribute read's own way to the
// dictionary (_PyObject_GetDictPtr, unchanged from 3.10 to 3.14): unlike
// PyObject_GenericGetDict, it asks nothing of the thread state and hands the
// dictionary over without a new reference.  No user code runs: making the
// dictionary allocates, which from 3.12 on runs no collection, and on 3.10
// and 3.11 its caller checks its stamp after (see PlainAttr::read).
inline PyObject* instance_dict(PyObject* obj) noexcept {
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

// The attribute values that `obj` keeps inline, read where the instance
// keeps them instead of through its dictionary.  On 3.12 a method looked up
// on an instance whose dictionary has been made is never specialised by the
// interpreter (its LOAD_ATTR keeps the generic look-up for good), so reads of
// attributes that the package repeats must not make it; on 3.11 and 3.13 a
// read of the values is shorter than a look-up in the dictionary, and on
// 3.11 reads of the few attributes of many instances (the nodes of a tree)
// make no dictionary for each.  3.10 keeps no values apart from the
// dictionary.
//
// The layouts, from the interpreters' internal headers (pycore_object.h,
// pycore_dict.h; checked against those of 3.11.7, 3.12.1 and 3.13.0, which
// CI runs, and of the 3.12 branch), are those the interpreter's own
// specialised attribute reads rely on:
// - 3.11: a class with Py_TPFLAGS_MANAGED_DICT keeps, four pointers before
//   the instance, its values array, or nullptr once the dictionary has been
//   made (which takes the values over; _PyObject_ValuesPointer).
// - 3.12: a class with Py_TPFLAGS_MANAGED_DICT keeps, three pointers before
//   the instance, either the dictionary or its values array tagged by one
//   added to the address (PyDictOrValues).
// - 3.13: a class with Py_TPFLAGS_INLINE_VALUES keeps the values at the end
//   of the instance's basic size, behind a prefix whose `valid` byte is
//   cleared when the dictionary takes them over for good (PyDictValues).
//   3.13.0 gives the flag only to classes whose basic size is the object
//   header; the values are read at tp_basicsize all the same, which is where
//   an interpreter that also gives it to classes with slots puts them.
// On all three, the values follow, index for index, the keys that all instances
// of the class share, PyHeapTypeObject.ht_cached_keys (a public field).
// Those keys only ever grow: a key keeps its index for the life of the
// class, and every instance's values array has room for all of them.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
inline constexpr bool inline_values_read = true;
namespace layout {
struct DictKeys {  // struct _dictkeysobject
    Py_ssize_t dk_refcnt;
    std::uint8_t dk_log2_size;
    std::uint8_t dk_log2_index_bytes;
    std::uint8_t dk_kind;
    std::uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];  // then the entries
};
struct UnicodeEntry {  // PyDictUnicodeEntry
    PyObject* me_key;
    PyObject* me_value;
};
inline constexpr std::uint8_t kSplitKeys = 2;  // DICT_KEYS_SPLIT
#if PY_VERSION_HEX >= 0x030D0000
struct Values {  // PyDictValues
    std::uint8_t capacity;
    std::uint8_t size;
    std::uint8_t embedded;
    std::uint8_t valid;
    PyObject* values[1];
};
#endif
}  // namespace layout

// The values array of `obj` (borrowed; a slot of it is nullptr for a key the
// instance does not hold) and its room, or nullptr where the instance keeps
// no values apart from a dictionary.
inline PyObject** inline_values(PyObject* obj, Py_ssize_t& room) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_INLINE_VALUES)) return nullptr;
    auto* v = reinterpret_cast<layout::Values*>(reinterpret_cast<char*>(obj) +
                                                Py_TYPE(obj)->tp_basicsize);
    if (!v->valid) return nullptr;
    room = v->capacity;
    return v->values;
#elif PY_VERSION_HEX < 0x030C0000
    if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    PyObject** values = reinterpret_cast<PyObject** const*>(obj)[-4];
    if (!values) return nullptr;
    room = PY_SSIZE_T_MAX;  // every index of the shared keys (see above)
    return values;
#else
    if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    const std::uintptr_t tagged = reinterpret_cast<const std::uintptr_t*>(obj)[-3];
    if (!(tagged & 1)) return nullptr;
    room = PY_SSIZE_T_MAX;  // every index of the shared keys (see above)
    return reinterpret_cast<PyObject**>(tagged + 1);
#endif
}

// The keys that the instances of `type` share (borrowed, held by the class),
// or nullptr.
inline const layout::DictKeys* shared_keys(PyTypeObject* type) noexcept {
    if (!PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) ||
        !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE))
        return nullptr;
    const auto* keys = reinterpret_cast<const layout::DictKeys*>(
        reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
    return keys && keys->dk_kind == layout::kSplitKeys ? keys : nullptr;
}

// How many keys the instances of `type` share (-1 where they share none).
// A key is only ever added at the end: a name that is not among them is not
// while the count stays the same.
inline Py_ssize_t shared_key_count(PyTypeObject* type) noexcept {
    const layout::DictKeys* keys = shared_keys(type);
    return keys ? keys->dk_nentries : -1;
}

// The index of `name` (an exact str) among the keys the instances of `type`
// share, or -1.  Keys are exact strs with their hashes cached (a key of a
// dictionary): comparing them runs no code, and a key of another length or
// hash is not read.
inline Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name) noexcept {
    const layout::DictKeys* keys = shared_keys(type);
    if (!keys) return -1;
    const auto* entries = reinterpret_cast<const layout::UnicodeEntry*>(
        keys->dk_indices + (std::size_t{1} << keys->dk_log2_index_bytes));
    const Py_ssize_t count = keys->dk_nentries;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    const Py_hash_t hash = str_cached_hash(name);
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* key = entries[i].me_key;
        if (key == name) return i;
        if (key && PyUnicode_CheckExact(key) && PyUnicode_GET_LENGTH(key) == length &&
            (hash == -1 || str_cached_hash(key) == -1 || str_cached_hash(key) == hash) &&
            PyUnicode_Compare(key, name) == 0)
            return i;
    }
    return -1;
}
#else
inline constexpr bool inline_values_read = false;
inline PyObject** inline_values(PyObject*, Py_ssize_t&) noexcept { return nullptr; }
inline Py_ssize_t shared_key_count(PyTypeObject*) noexcept { return -1; }
inline Py_ssize_t shared_key_index(PyTypeObject*, PyObject*) noexcept { return -1; }
#endif

// Whether `obj` is known to hold no attribute of its own (an instance being
// made), asked without making its dictionary: its class keeps its instances'
// attributes itself (Py_TPFLAGS_MANAGED_DICT, 3.12 on) and the visit of
// what it keeps, PyObject_VisitManagedDict (3.13 and 3.14; 3.12 exports the
// same function as _PyObject_VisitManagedDict), meets no value.  The visit
// goes over the attribute values the instance keeps, or meets the
// dictionary that holds them instead (the answer is then "not known").
// False whenever it is not known (3.10 and 3.11 always).  No user code
// runs.  The visit is documented for the collector's traversal functions;
// it only reads, and with the GIL held nothing changes the instance under
// it.  Without a GIL (free-threaded builds, which are not made) the answer
// is "not known".
inline int stop_at_first_value(PyObject*, void*) noexcept { return 1; }
inline bool holds_no_attributes(PyObject* obj) noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
    if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) return false;
    visitproc any = stop_at_first_value;
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_VisitManagedDict(obj, any, nullptr) == 0;
#else
    return _PyObject_VisitManagedDict(obj, any, nullptr) == 0;
#endif
#else
    (void)obj;
    return false;
#endif
}

// ---------------------------------------------------------------------------
// The recursion count.

// Py_EnterRecursiveCall and Py_LeaveRecursiveCall are exported functions,
// and from 3.12 each finds the thread state anew, a thread-local read of the
// interpreter's.  On 3.12 and 3.13 the count they keep is a public field,
// PyThreadState.c_recursion_remaining: a RecursionCount reads the thread
// state once and counts there itself while the count is well within the
// limit, and leaves the call that would reach it (RecursionError, with the
// interpreter's headroom rules) to Py_EnterRecursiveCall, which counts and
// tests the same way.  Elsewhere (the stack-pointer limits of 3.14, the
// extra stack probe of builds with USE_STACKCHECK, 3.10 and 3.11) it calls
// the two functions.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(USE_STACKCHECK)
class RecursionCount {
public:
    // 0, or -1 with RecursionError set (nothing counted then).
    int enter(const char* where) noexcept {
        ts_ = PyThreadState_Get();
        // The functions' own test: 3.12 gives up at a count of 0 before
        // counting, 3.13 below 0.
        constexpr int last = PY_VERSION_HEX >= 0x030D0000 ? 0 : 1;
        if (ts_->c_recursion_remaining < last) return Py_EnterRecursiveCall(where);
        ts_->c_recursion_remaining--;
        return 0;
    }
    void leave() noexcept { ts_->c_recursion_remaining++; }

private:
    PyThreadState* ts_ = nullptr;
};
#else
class RecursionCount {
public:
    int enter(const char* where) noexcept { return Py_EnterRecursiveCall(where); }
    void leave() noexcept { Py_LeaveRecursiveCall(); }
};
#endif

// ---------------------------------------------------------------------------
// Calls of Python functions that nothing watches.

// The builtins namespace a Python function reads names from, borrowed:
// PyFunctionObject.func_builtins (3.10 through 3.14), which has no public
// getter.
inline PyObject* function_builtins(PyObject* fn) noexcept {
    return reinterpret_cast<PyFunctionObject*>(fn)->func_builtins;
}

// Whether running `code` now would be seen by nothing but what it does: no
// trace or profile function on this thread (PyThreadState.c_tracefunc and
// c_profilefunc, public fields on every version) and, from 3.12, no
// sys.monitoring tool listening for an event that running Python code
// fires, globally or on `code` alone.  A code object that a tool has once
// instrumented (PyCodeObject._co_monitoring set, 3.12 through 3.14) counts as
// watched for good.
//
// 3.13 tells the global events through PyMonitoring_EnterScope (3.14 keeps
// it, with the branch event split in two).  3.12 has no call that asks; what
// it shows is the version of the monitoring state that the code of each
// running frame was last brought to (PyCodeObject._co_instrumentation_version,
// a field of the 3.12 struct).  The version starts at 0 and every change of
// the global events (sys.monitoring.set_events, and sys.settrace and
// sys.setprofile on any thread, which are built on it) raises it and brings
// the code of every frame on every thread's stack to it at once; a frame
// that starts later is brought to it by its first instruction.  So the code
// of the frame that runs now, once past that instruction, carries the
// interpreter's version, and 0 there means no global event was ever set.
// The frame is PyThreadState.cframe->current_frame (public on 3.12), read
// through the unstable frame API; one before its first traceable
// instruction (the interpreter's own entry frame is one) gives no answer.
// A version above 0, even with every tool gone again, counts as watched.
inline bool unwatched_code(PyObject* code) noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    PyThreadState* ts = PyThreadState_Get();
    if (ts->c_tracefunc || ts->c_profilefunc) return false;
    if (reinterpret_cast<PyCodeObject*>(code)->_co_monitoring) return false;
    struct _PyInterpreterFrame* frame = ts->cframe ? ts->cframe->current_frame : nullptr;
    if (!frame) return false;
    PyObject* running = PyUnstable_InterpreterFrame_GetCode(frame);  // new reference
    const auto* rc = reinterpret_cast<PyCodeObject*>(running);
    const bool started = PyUnstable_InterpreterFrame_GetLasti(frame) >=
                         rc->_co_firsttraceable * static_cast<int>(sizeof(_Py_CODEUNIT));
    const bool never_set = rc->_co_instrumentation_version == 0;
    Py_DECREF(running);  // the frame holds it
    return started && never_set;
#else
    PyThreadState* ts = PyThreadState_Get();
    if (ts->c_tracefunc || ts->c_profilefunc) return false;
#if PY_VERSION_HEX >= 0x030D0000
    // Every event that is not derived from another (C_RETURN and C_RAISE
    // come with CALL).
    static const std::uint8_t events[] = {
        PY_MONITORING_EVENT_PY_START,
        PY_MONITORING_EVENT_PY_RESUME,
        PY_MONITORING_EVENT_PY_RETURN,
        PY_MONITORING_EVENT_PY_YIELD,
        PY_MONITORING_EVENT_CALL,
        PY_MONITORING_EVENT_LINE,
        PY_MONITORING_EVENT_INSTRUCTION,
        PY_MONITORING_EVENT_JUMP,
#ifdef PY_MONITORING_EVENT_BRANCH_LEFT
        PY_MONITORING_EVENT_BRANCH_LEFT,
        PY_MONITORING_EVENT_BRANCH_RIGHT,
#else
        PY_MONITORING_EVENT_BRANCH,
#endif
        PY_MONITORING_EVENT_STOP_ITERATION,
        PY_MONITORING_EVENT_RAISE,
        PY_MONITORING_EVENT_EXCEPTION_HANDLED,
        PY_MONITORING_EVENT_PY_UNWIND,
        PY_MONITORING_EVENT_PY_THROW,
        PY_MONITORING_EVENT_RERAISE,
    };
    constexpr Py_ssize_t n = sizeof events;
    // Filled by the interpreter whenever its monitoring has changed since
    // `version`; the states start inactive, as at version 0 nothing listens.
    // Whether any is active is worked out again only when they were filled.
    static PyMonitoringState states[n];
    static std::uint64_t version = 0, seen = 0;
    static bool listened = false;
    if (PyMonitoring_EnterScope(states, &version, events, n) < 0) {
        PyErr_Clear();
        return false;
    }
    if (version != seen) {
        listened = false;
        for (const PyMonitoringState& s : states) listened = listened || s.active != 0;
        seen = version;
    }
    return !listened && reinterpret_cast<PyCodeObject*>(code)->_co_monitoring == nullptr;
#else
    (void)code;
    return true;
#endif
#endif
}

// ---------------------------------------------------------------------------
// Weak references.

// The type of weakref.ref (borrowed; it is a static type), or nullptr with
// an exception set.  Found as the type of a plain weak reference, so that
// nothing names the interpreter's _PyWeakref_RefType.
inline PyTypeObject* weakref_ref_type() noexcept {
    static PyTypeObject* type = nullptr;
    if (!type) {
        PyObject* probe = PyWeakref_NewRef(reinterpret_cast<PyObject*>(&PyType_Type), nullptr);
        if (!probe) return nullptr;
        type = Py_TYPE(probe);
        Py_DECREF(probe);
    }
    return type;
}

// The referent of a weak reference as a new reference (None once it is
// dead), or nullptr with an exception set.  PyWeakref_GetRef from 3.13;
// PyWeakref_GET_OBJECT (borrowed, deprecated in 3.13) before.  With the GIL,
// a weak reference is read directly as that macro read it (PyWeakReference
// keeps wr_object through 3.14): the function call costs as much again as
// the read in a loop over entries.
inline PyObject* weakref_get(PyObject* ref) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
#ifndef Py_GIL_DISABLED
    if (PyWeakref_Check(ref)) {
        PyObject* target = reinterpret_cast<PyWeakReference*>(ref)->wr_object;
        // A referent whose count reached 0 may not be cleared from its weak
        // references yet (a long chain of deallocations): it is dead.
        return Py_NewRef(Py_REFCNT(target) > 0 ? target : Py_None);
    }
#endif
    PyObject* obj;
    if (PyWeakref_GetRef(ref, &obj) < 0) return nullptr;
    return obj ? obj : Py_NewRef(Py_None);
#else
    return Py_NewRef(PyWeakref_GET_OBJECT(ref));
#endif
}

// The callback of a weak reference (borrowed), or nullptr when it has none.
// PyWeakReference.wr_callback has no public getter (the `__callback__`
// attribute is a Python-level lookup); the field is there from 3.10 through
// 3.14.
inline PyObject* weakref_callback(PyObject* ref) noexcept {
    return reinterpret_cast<PyWeakReference*>(ref)->wr_callback;
}

// ---------------------------------------------------------------------------
// Module definition slots.

// Slots a module definition declares where the interpreter knows them:
// Py_mod_multiple_interpreters (3.12+) and Py_mod_gil (3.13+), with the
// values the caller gives.  Writes at most module_slots_max entries to
// `out` and returns how many.
inline constexpr int module_slots_max = 2;
inline int module_slots(PyModuleDef_Slot* out, bool multiple_interpreters,
                        bool needs_gil) noexcept {
    int n = 0;
#if PY_VERSION_HEX >= 0x030C0000
    out[n++] = {Py_mod_multiple_interpreters, multiple_interpreters
                                                  ? Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED
                                                  : Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#else
    (void)multiple_interpreters;
#endif
#if PY_VERSION_HEX >= 0x030D0000
    out[n++] = {Py_mod_gil, needs_gil ? Py_MOD_GIL_USED : Py_MOD_GIL_NOT_USED};
#else
    (void)needs_gil;
#endif
    (void)out;
    return n;
}

}  // namespace compat
