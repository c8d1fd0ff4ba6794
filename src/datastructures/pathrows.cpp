// tavik.datastructures.pathrows: nested dictionaries as flat lists of
// (path, value) rows, and the rebuilding of a nested dict from such rows.
#include "frame/abcs.hpp"
#include "frame/frame.hpp"
#include "frame/generator.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

using frame::Args;
using frame::Name;
using frame::Ref;

namespace {

const char kPathRowsDoc[] =
    "PathRows class (list)\n"
    "\n"
    "A list of (path, value) rows flattened from a nested dictionary.  Every\n"
    "leaf value of the nesting becomes one row: the path, a tuple of the keys\n"
    "that lead to the value from the top level, and the value itself.\n"
    "\n"
    "    >>> rows = PathRows({'a': {'b': 1, 'c': 2}, 'd': 3})\n"
    "    >>> rows[0]\n"
    "    DictItem(path=('a', 'b'), value=1)\n"
    "    >>> [row.path for row in rows]\n"
    "    [('a', 'b'), ('a', 'c'), ('d',)]\n"
    "\n"
    "Code that would walk the nesting recursively can walk the list instead.\n"
    "The rows take the format [(path, value), (path, value) ...]; the\n"
    "constructor, item assignment, append, extend and insert refuse anything\n"
    "that is not such a pair.\n"
    "\n"
    "reconstruct() rebuilds the nesting from the rows the list holds at that\n"
    "moment, and always returns a new dictionary object:\n"
    "\n"
    "    >>> rows.reconstruct()\n"
    "    {'a': {'b': 1, 'c': 2}, 'd': 3}\n";

const char kInitDoc[] =
    "PathRows(mapping) holds one DictItem row per leaf value of a nested\n"
    "mutable mapping, in depth-first order.  PathRows(iterable) holds the\n"
    "items of the iterable unchanged, each of which must be a (path, value)\n"
    "pair.  PathRows() is empty.";

const char kFlattenDoc[] =
    "Generator of the rows of a nested mapping, depth first.\n"
    "\n"
    "indict: the mapping to flatten; a nested mutable mapping that is not\n"
    "    empty is flattened in turn, any other value becomes a row.  A value\n"
    "    that is not a mutable mapping is yielded unchanged, as the only item.\n"
    "path: the tuple of keys that prefixes every path (default: none).\n"
    "\n"
    "Yields DictItem(path, value) rows.";

const char kAppendDoc[] =
    "Append a row.\n"
    "\n"
    "item: a (path, value) pair; it is stored as DictItem(path, value).";

const char kExtendDoc[] =
    "Append the rows of an iterable, all at once.\n"
    "\n"
    "items: (path, value) pairs; they are stored as DictItem rows.  Nothing\n"
    "    is added when one of them is not a pair.";

const char kInsertDoc[] =
    "Insert a row before index.\n"
    "\n"
    "index: the position, as for list.insert.\n"
    "item: a (path, value) pair; it is stored as DictItem(path, value).";

const char kReconstructDoc[] =
    "Rebuild the nested dictionary from the rows, in list order.\n"
    "\n"
    "Returns a new dict on every call; when rows share a path the later one\n"
    "wins, and a row with an empty path stores nothing.";

const char kRowError[] = "PathRows only accepts a tuple of path/obj";

Name n_namedtuple("namedtuple");
Name n_MutableMapping("MutableMapping");
Name n_DictItem("DictItem");
Name n_PathRows("PathRows");
Name n_flatten("__flatten__");
Name n_items("items");
Name n_get("get");
Name n_new("__new__");
Name n_init("__init__");
Name n_setitem("__setitem__");
Name n_append("append");
Name n_extend("extend");
Name n_insert("insert");

// ---------------------------------------------------------------------------
// super() calls.
using frame::super_call;

// list's own method `name` (borrowed from the type's dict).
PyObject* list_method(Name& name) { return frame::own_attr(&PyList_Type, name); }

// True when super().<name> is list's own method (no class in between).
// `fact` is the caller's own: one per method.  The answer holds until the
// next call into Python.
bool super_is_list(const Args& a, Name& name, frame::TypeCache<bool>& fact) {
    return fact.get(Py_TYPE(a[0]), [&](PyTypeObject*) {
        PyObject* raw = frame::super_lookup_raw(a, name.get());
        return raw && raw == list_method(name);
    });
}

// super().<name>, looked up where the method's own statement evaluates it:
// before an argument whose making (DictItem(...)) may run Python that
// changes the classes.  With a `fact`, list's own method is reported as
// `plain` instead, for the caller to do directly.
frame::SuperMethod base_method(const Args& a, Name& name,
                               frame::TypeCache<bool>* fact = nullptr) {
    return frame::SuperMethod(a, name, fact && super_is_list(a, name, *fact));
}

// ---------------------------------------------------------------------------
// Rows.

// The row type made at import and its __new__: while DictItem is still that
// class, unchanged, a row is made directly as the tuple that its __new__
// (tuple.__new__(cls, (path, value))) would make.
PyObject* g_dictitem = nullptr;
PyObject* g_dictitem_new = nullptr;   // the staticmethod in the class namespace
PyObject* g_new_func = nullptr;       // the function it wraps
PyObject* g_new_code = nullptr;       // that function's code
PyObject* g_new_globals = nullptr;    // and namespace, which holds ...
PyObject* g_tuple_new = nullptr;      // ... `_tuple_new`, tuple.__new__
bool g_new_globals_watched = false;   // whether that namespace has change stamps
Name n_tuple_new("_tuple_new");
Name n_func("__func__");

// __new__ still runs `_tuple_new(_cls, (path, value))` with `_tuple_new`
// being tuple.__new__: the staticmethod wraps the same function, whose code
// and namespace entry were not replaced.
bool dictitem_new_unchanged() {
    if (Py_TYPE(g_dictitem_new) != &PyStaticMethod_Type) return false;
    // The function the staticmethod wraps now (its __init__ can be called
    // again to make it wrap another): what its __get__ gives, which runs no
    // user code.
    PyObject* func = PyStaticMethod_Type.tp_descr_get(g_dictitem_new, nullptr, nullptr);
    if (!func) frame::fail();
    Py_DECREF(func);  // still held by the staticmethod
    if (func != g_new_func || PyFunction_GET_CODE(func) != g_new_code) return false;
    // The namespace entry is known unchanged while the namespace keeps the
    // change stamp it had when `_tuple_new` was last found to be
    // tuple.__new__.
    static uint64_t checked_stamp = 0;
    const uint64_t stamp = compat::dict_stamp(g_new_globals, g_new_globals_watched);
    if (stamp && stamp == checked_stamp) return true;
    PyObject* tn = PyDict_GetItemWithError(g_new_globals, n_tuple_new.get());
    if (!tn && PyErr_Occurred()) frame::fail();
    checked_stamp = tn == g_tuple_new ? stamp : 0;
    return tn == g_tuple_new;
}

bool dictitem_unchanged(PyObject* cls) {
    if (cls != g_dictitem || Py_TYPE(cls) != &PyType_Type) return false;
    static frame::TypeCache<bool> unchanged;
    return unchanged.get(reinterpret_cast<PyTypeObject*>(cls), [&](PyTypeObject* t) {
        if (!compat::type_version_valid(t)) {
            // An attribute lookup gives the type a version tag again (after
            // its creation or a change), so that the answer can be kept.
            Ref probe = frame::getattr(cls, n_new);
        }
        if (t->tp_init != PyBaseObject_Type.tp_init) return false;
        PyObject* nw = PyDict_GetItemWithError(compat::type_dict(t), n_new.get());
        if (!nw && PyErr_Occurred()) frame::fail();
        return nw == g_dictitem_new;
    }) && dictitem_new_unchanged();
}

// DictItem(path, value), with DictItem read from the module namespace.
Ref make_row(PyObject* path, PyObject* value) {
    Ref cls = frame::global(n_DictItem);
    if (dictitem_unchanged(cls.get())) {
        PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls.get());
        Ref row = frame::own(t->tp_alloc(t, 2));
        PyTuple_SET_ITEM(row.get(), 0, Py_NewRef(path));
        PyTuple_SET_ITEM(row.get(), 1, Py_NewRef(value));
        return row;
    }
    return frame::call(cls.get(), {path, value});
}

// Raises the row error with the current exception as its context.
[[noreturn]] void row_error(frame::Loc loc = frame::Loc::current()) {
    frame::Caught caught;
    frame::raise(PyExc_ValueError, kRowError, loc);
}

// The row test: `path, value = item`.  Whatever goes wrong becomes the row
// error, with the error of the unpacking as context; false then, the error
// set (callers return it with pass_error(): a wrong row is an error that
// loops meet, not worth a C++ throw).
bool row_test(PyObject* item, Ref pv[2]) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {  // the common row
        pv[0] = Ref::borrow(PyTuple_GET_ITEM(item, 0));
        pv[1] = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        return true;
    }
    if (frame::try_unpack(item, 2, pv)) return true;
    frame::Caught caught;  // handled while the row error is raised: its context
    if (PyObject* msg = PyUnicode_FromString(kRowError)) {
        if (PyObject* exc = PyObject_CallOneArg(PyExc_ValueError, msg)) {
            PyErr_SetObject(PyExc_ValueError, exc);
            Py_DECREF(exc);
        }
        Py_DECREF(msg);
    }
    return false;
}

// list(items), failures becoming the row error: an iterator or generator is
// taken once, so that the rows tested are the rows stored.
Ref materialise(PyObject* items) {
    PyObject* list = PySequence_List(items);
    if (!list) row_error();
    return Ref::steal(list);
}

// isinstance(o, MutableMapping), the name read from the module namespace;
// the answers for MutableMapping as imported are kept.
frame::AbcAnswers g_mapping_answers;

bool is_mutable_mapping(PyObject* o) {
    Ref mm = frame::global(n_MutableMapping);
    return g_mapping_answers.isinstance(o, mm.get());
}

// PathRows.__flatten__ as the module namespace has it now.
Ref module_flatten() {
    Ref cls = frame::global(n_PathRows);
    return frame::getattr(cls.get(), n_flatten);
}

// ---------------------------------------------------------------------------
// __flatten__

struct FlattenLocals {
    Ref indict, path;
    Ref items;       // iterator over indict.items()
    Ref key, value;  // the current entry
    int traverse(visitproc visit, void* arg) const {
        return frame::visit_refs(visit, arg, indict, path, items, key, value);
    }
};

frame::GenDef g_flatten{Name("__flatten__"), Name("PathRows.__flatten__")};

// Takes the next entry of items() into key and value (`key, value = entry`).
bool next_entry(FlattenLocals& L) {
    Ref entry = frame::next(L.items.get());
    if (!entry) {
        L.key.reset();
        L.value.reset();
        return false;
    }
    Ref kv[2];
    frame::unpack(entry.get(), 2, kv);
    L.key = std::move(kv[0]);
    L.value = std::move(kv[1]);
    return true;
}

// Whether the collector may have to look into `o`: what it asks of the items
// of a tuple before it stops tracking the tuple.
inline bool may_be_tracked(PyObject* o) {
    if (!PyObject_IS_GC(o)) return false;
    return !PyTuple_CheckExact(o) || PyObject_GC_IsTracked(o);
}

// path + (key,)
Ref entry_path(const FlattenLocals& L) {
    PyObject* path = L.path.get();
    if (PyTuple_CheckExact(path)) {
        // tuple + tuple, made directly (no user code runs either way).  A
        // path whose parts cannot hold references (strings, numbers) cannot
        // be part of a reference cycle: it is left to reference counting, as
        // the collector would itself decide on its first look at it.
        const Py_ssize_t n = PyTuple_GET_SIZE(path);
        Ref out = frame::own(PyTuple_New(n + 1));
        bool atomic = true;
        for (Py_ssize_t i = 0; i <= n; i++) {
            PyObject* part = i < n ? PyTuple_GET_ITEM(path, i) : L.key.get();
            PyTuple_SET_ITEM(out.get(), i, Py_NewRef(part));
            atomic = atomic && !may_be_tracked(part);
        }
        if (atomic) PyObject_GC_UnTrack(out.get());
        return out;
    }
    Ref k = frame::own(PyTuple_Pack(1, L.key.get()));
    return frame::own(PyNumber_Add(path, k.get()));
}

Ref entry_row(const FlattenLocals& L) {
    Ref path = entry_path(L);
    return make_row(path.get(), L.value.get());
}

// PathRows.__flatten__(value, path + (key,))
Ref nested_rows(const FlattenLocals& L) {
    Ref flatten = module_flatten();
    Ref path = entry_path(L);
    return frame::call(flatten.get(), {L.value.get(), path.get()});
}

frame::GenBody flatten_body(FlattenLocals L) {
    if (frame::truthy(L.path.get()))
        L.path = frame::getslice(L.path.get(), nullptr, nullptr);
    else
        L.path = frame::own(PyTuple_New(0));

    if (!is_mutable_mapping(L.indict.get())) {
        co_yield L.indict;
        co_return;
    }
    L.items = frame::iter(frame::call_method(L.indict.get(), n_items).get());
    while (next_entry(L)) {
        if (is_mutable_mapping(L.value.get()) && frame::truthy(L.value.get())) {
            // for row in PathRows.__flatten__(value, path + (key,)): yield row
            co_yield frame::relay(nested_rows(L));
        } else {
            Ref row = entry_row(L);
            co_yield std::move(row);
        }
    }
}

Ref PathRows_flatten(Args a) {
    FlattenLocals L;
    L.indict = Ref::borrow(a[0]);
    L.path = Ref::borrow(a[1]);
    return frame::make_generator(g_flatten, flatten_body(std::move(L)));
}

// ---------------------------------------------------------------------------
// The list methods.

Ref PathRows_init(Args a) {
    PyObject* self = a[0];
    PyObject* args = a[1];
    static frame::TypeCache<bool> init_is_list;
    if (PyTuple_GET_SIZE(args) != 1) {
        // no argument: empty; more than one: list() refuses them
        if (super_is_list(a, n_init, init_is_list)) {
            frame::check(PyList_Type.tp_init(self, args, nullptr));
            return frame::none();
        }
        super_call(a, n_init, PySequence_Fast_ITEMS(args),
                   static_cast<size_t>(PyTuple_GET_SIZE(args)));
        return frame::none();
    }
    PyObject* arg = PyTuple_GET_ITEM(args, 0);
    // super().__init__(source)
    auto init_from = [&](frame::SuperMethod& base, PyObject* source) {
        if (base.plain()) {
            Ref one = frame::own(PyTuple_Pack(1, source));
            frame::check(PyList_Type.tp_init(self, one.get(), nullptr));
        } else {
            base.call({source});
        }
    };
    if (is_mutable_mapping(arg)) {
        // super().__init__(PathRows.__flatten__(arg))
        frame::SuperMethod base = base_method(a, n_init, &init_is_list);
        Ref flatten = module_flatten();
        Ref rows = frame::call(flatten.get(), {arg});
        init_from(base, rows.get());
        return frame::none();
    }
    Ref source = materialise(arg);
    Ref pv[2];
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(source.get()); i++) {
        Ref item = Ref::borrow(PyList_GET_ITEM(source.get(), i));
        if (!row_test(item.get(), pv)) return frame::pass_error(a);
    }
    frame::SuperMethod base = base_method(a, n_init, &init_is_list);
    init_from(base, source.get());
    return frame::none();
}

Ref PathRows_setitem(Args a) {
    PyObject* index = a[1];
    PyObject* item = a[2];
    Ref pv[2];
    if (!row_test(item, pv)) return frame::pass_error(a);
    static frame::TypeCache<bool> setitem_is_list;
    frame::SuperMethod base = base_method(a, n_setitem, &setitem_is_list);
    // a plain tuple: the item itself, or a new one of its (two) items
    Ref row = PyTuple_CheckExact(item) ? Ref::borrow(item)
                                       : frame::own(PyTuple_Pack(2, pv[0].get(), pv[1].get()));
    if (base.plain()) {
        frame::check(PyList_Type.tp_as_mapping->mp_ass_subscript(a[0], index, row.get()));
        return frame::none();
    }
    base.call({index, row.get()});
    return frame::none();
}

Ref PathRows_append(Args a) {
    Ref pv[2];
    if (!row_test(a[1], pv)) return frame::pass_error(a);
    static frame::TypeCache<bool> append_is_list;
    frame::SuperMethod base = base_method(a, n_append, &append_is_list);
    Ref row = make_row(pv[0].get(), pv[1].get());
    if (base.plain()) {
        frame::check(PyList_Append(a[0], row.get()));
        return frame::none();
    }
    base.call({row.get()});
    return frame::none();
}

Ref PathRows_extend(Args a) {
    Ref items = materialise(a[1]);
    std::vector<Ref> pairs;
    pairs.reserve(2 * static_cast<size_t>(PyList_GET_SIZE(items.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        Ref pv[2];
        if (!row_test(item.get(), pv)) return frame::pass_error(a);
        pairs.push_back(std::move(pv[0]));
        pairs.push_back(std::move(pv[1]));
    }
    // filled by appending: no empty slot is ever visible in the list
    Ref rows = frame::own(PyList_New(0));
    for (size_t i = 0; i < pairs.size(); i += 2) {
        Ref row = make_row(pairs[i].get(), pairs[i + 1].get());
        frame::check(PyList_Append(rows.get(), row.get()));
    }
    super_call(a, n_extend, {rows.get()});
    return frame::none();
}

Ref PathRows_insert(Args a) {
    Ref pv[2];
    if (!row_test(a[2], pv)) return frame::pass_error(a);
    frame::SuperMethod base = base_method(a, n_insert);
    Ref row = make_row(pv[0].get(), pv[1].get());
    base.call({a[1], row.get()});
    return frame::none();
}

// The dicts that reconstruct() made itself (its result and the levels it
// added) since code may last have run.  Only plain keys (frame::inert_key)
// went into them meanwhile, so that looking a plain key up in one runs no
// code.  Anything that may run code empties the set: a key that is not
// plain, a dict made elsewhere (a row's value used as a level), a row or a
// path that is not a tuple, rows read through an iterator other than the
// list's own, and before 3.12 the allocation of a dict (which may run a
// collection).  While the rows are read through the list's own iterator,
// every row, path and value is held by the list, so that the values a store
// replaces (values of rows, or levels holding only those) release nothing
// that runs code.
class OwnLevels {
public:
    bool has(PyObject* d) const { return dicts_.contains(d); }
    void add(PyObject* d) { dicts_.insert(d); }
    void forget() noexcept { dicts_.clear(); }

private:
    std::unordered_set<PyObject*> dicts_;
};

// ptr[k] = ptr.get(k, {}); then ptr[k]: the next level of `ptr`.
//
// In a dict of the exact type and with a plain key, storing back the value
// found changes nothing (not even the dict's version, nor does it tell the
// dict's watchers), and reading it again gives what was just stored.  Where
// no look-up runs code either (a dict of `own`), the level found or made is
// the answer without the store and the second read.
Ref descend(PyObject* ptr, PyObject* k, OwnLevels& own) {
    const bool quiet = frame::inert_key(k) && own.has(ptr);  // (own dicts are exact)
    Ref level;
    if (PyDict_CheckExact(ptr)) {
        PyObject* found = PyDict_GetItemWithError(ptr, k);
        if (found) {
            level = Ref::borrow(found);
            if (quiet) return level;
        } else if (PyErr_Occurred()) {
            frame::fail();
        } else {
            level = frame::own(PyDict_New());
            if (quiet && compat::allocation_runs_no_collection) {
                frame::setitem(ptr, k, level.get());
                own.add(level.get());
                return level;
            }
        }
    } else {
        Ref fresh = frame::own(PyDict_New());
        level = frame::call_method(ptr, n_get, {k, fresh.get()});
    }
    own.forget();  // the look-ups may run code
    frame::setitem(ptr, k, level.get());
    level.reset();
    return frame::getitem(ptr, k);
}

// The keys of a path: list(path), or the path itself when it is a tuple of
// the exact type (read alike, and no code runs either way).
Ref path_keys(PyObject* path) {
    if (PyTuple_CheckExact(path)) return Ref::borrow(path);
    return frame::own(PySequence_List(path));
}

Ref PathRows_reconstruct(Args a) {
    Ref ret = frame::own(PyDict_New());
    OwnLevels own;
    own.add(ret.get());
    // the list's own iterator over self, made without running code
    const bool list_rows = Py_TYPE(a[0])->tp_iter == PyList_Type.tp_iter;
    Ref it = frame::iter(a[0]);
    while (Ref row = frame::next(it.get())) {
        Ref po[2];
        const bool pair = frame::plain_tuple(row.get()) && PyTuple_GET_SIZE(row.get()) == 2;
        frame::unpack(row.get(), 2, po);
        Ref ptr = ret;
        Ref keys = path_keys(po[0].get());
        const bool tuple = PyTuple_CheckExact(keys.get());
        if (!list_rows || !pair || !tuple) own.forget();
        // (the length is read again at every step: a key's equality runs
        // code, which may reach the list of keys)
        for (Py_ssize_t i = 0; i < Py_SIZE(keys.get()); i++) {
            Ref k = Ref::borrow(tuple ? PyTuple_GET_ITEM(keys.get(), i)
                                      : PyList_GET_ITEM(keys.get(), i));
            if (i + 1 < Py_SIZE(keys.get())) {
                ptr = descend(ptr.get(), k.get(), own);
            } else {
                if (!frame::inert_key(k.get()) || !own.has(ptr.get())) own.forget();
                frame::setitem(ptr.get(), k.get(), po[1].get());
            }
        }
    }
    return ret;
}

// Pickling and copying.  The default reduction of a list subclass restores
// the rows through the overridden append/extend, which would turn plain tuple
// rows into DictItem rows and refuse rows that only the inherited list
// operations let in.  A PathRows is therefore rebuilt from a bare instance of
// its class (no __init__ runs, as for any unpickled Python object) and the
// state (rows, attributes), which __setstate__ stores with list's own slice
// assignment: every row comes back exactly as it was stored.

Name n_dict("__dict__");
Name n_update("update");

Ref PathRows_reduce_ex(Args a) { return frame::reduce_to_state(a[0]); }

// (rows, attributes): a plain list of the rows as stored, and a copy of the
// instance's __dict__ (None when it is empty).
Ref PathRows_getstate(Args a) {
    PyObject* self = a[0];
    Ref rows = frame::own(PyList_GetSlice(self, 0, PY_SSIZE_T_MAX));
    Ref attrs = frame::getattr(self, n_dict);
    Ref kept;
    if (!PyDict_Check(attrs.get()))  // a class that made __dict__ something else
        kept = frame::call(reinterpret_cast<PyObject*>(&PyDict_Type), {attrs.get()});
    else if (PyDict_GET_SIZE(attrs.get()) == 0)
        kept = frame::none();
    else
        kept = frame::own(PyDict_Copy(attrs.get()));
    return frame::own(PyTuple_Pack(2, rows.get(), kept.get()));
}

Ref PathRows_setstate(Args a) {
    PyObject* self = a[0];
    Ref parts[2];
    frame::unpack(a[1], 2, parts);
    frame::check(PyList_SetSlice(self, 0, PY_SSIZE_T_MAX, parts[0].get()));
    if (parts[1].get() != Py_None) {
        Ref attrs = frame::getattr(self, n_dict);
        if (PyDict_Check(attrs.get()))
            frame::check(PyDict_Update(attrs.get(), parts[1].get()));
        else
            frame::call_method(attrs.get(), n_update, {parts[1].get()});
    }
    return frame::none();
}

const char kReduceExDoc[] =
    "Pickling support: a bare instance of the class, then __setstate__ with\n"
    "the value of __getstate__.";
const char kGetstateDoc[] =
    "(rows, attributes): the rows as stored, and a copy of the instance\n"
    "__dict__ or None when it is empty.";
const char kSetstateDoc[] =
    "Puts back the rows exactly as they were stored (no row test, no\n"
    "conversion) and the instance attributes.";

// ---------------------------------------------------------------------------

// Keeps the row type and what its __new__ runs, for make_row, when __new__
// is namedtuple's own `_tuple_new(_cls, (path, value))`.
void remember_dictitem(PyObject* cls, PyObject* nw) {
    Ref func = frame::getattr(nw, n_func);
    if (!PyFunction_Check(func.get())) return;
    PyObject* globals = PyFunction_GET_GLOBALS(func.get());
    PyObject* tn = PyDict_GetItemWithError(globals, n_tuple_new.get());
    if (!tn && PyErr_Occurred()) frame::fail();
    Ref tuple_new = frame::getattr(reinterpret_cast<PyObject*>(&PyTuple_Type), n_new);
    if (tn != tuple_new.get()) return;
    // kept for the life of the process
    g_dictitem = Py_NewRef(cls);
    g_dictitem_new = Py_NewRef(nw);
    g_new_func = func.release();
    g_new_code = Py_NewRef(PyFunction_GET_CODE(g_new_func));
    g_new_globals = Py_NewRef(globals);
    g_new_globals_watched = PyDict_CheckExact(globals) && compat::watch_dict(globals);
    g_tuple_new = tuple_new.release();
}

void body(frame::Body& b) {
    b.from_import("collections", {"namedtuple"});
    b.from_import("collections.abc", {"MutableMapping"});
    g_mapping_answers.init(frame::global(n_MutableMapping).get());
    {
        Ref namedtuple = frame::global(n_namedtuple);
        Ref name = frame::unicode("DictItem");
        Ref fields = frame::own(Py_BuildValue("(ss)", "path", "value"));
        Ref cls = frame::call(namedtuple.get(), {name.get(), fields.get()});
        // namedtuple() names the module of its calling Python frame, which is
        // the import machinery here: the row type belongs to this module (and
        // pickles as tavik.datastructures.pathrows.DictItem).
        frame::check(PyObject_SetAttrString(cls.get(), "__module__", frame::module_path()));
        b.set("DictItem", cls.get());
        if (PyType_Check(cls.get()) && !g_dictitem) {
            PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls.get());
            PyObject* nw = PyDict_GetItemWithError(compat::type_dict(t), n_new.get());
            if (!nw && PyErr_Occurred()) frame::fail();
            if (nw && PyType_IsSubtype(t, &PyTuple_Type) && Py_TYPE(nw) == &PyStaticMethod_Type)
                remember_dictitem(cls.get(), nw);
        }
    }
    {
        frame::ClassDef c(b, "PathRows", {reinterpret_cast<PyObject*>(&PyList_Type)},
                          kPathRowsDoc);
        c.def({"__init__", {"self", "*args"}, PathRows_init, kInitDoc, frame::SUPER});
        c.def({"__flatten__",
               {"indict", "path"},
               PathRows_flatten,
               kFlattenDoc,
               frame::STATIC,
               {Py_None}});
        c.def(
            {"__setitem__", {"self", "index", "item"}, PathRows_setitem, nullptr, frame::SUPER});
        c.def({"append", {"self", "item"}, PathRows_append, kAppendDoc, frame::SUPER});
        c.def({"extend", {"self", "items"}, PathRows_extend, kExtendDoc, frame::SUPER});
        c.def({"insert", {"self", "index", "item"}, PathRows_insert, kInsertDoc, frame::SUPER});
        c.def({"reconstruct", {"self"}, PathRows_reconstruct, kReconstructDoc});
        c.def({"__reduce_ex__", {"self", "protocol"}, PathRows_reduce_ex, kReduceExDoc});
        c.def({"__getstate__", {"self"}, PathRows_getstate, kGetstateDoc});
        c.def({"__setstate__", {"self", "state"}, PathRows_setstate, kSetstateDoc});
        c.build();
    }
}

}  // namespace

TAVIK_MODULE(body, nullptr, true)
