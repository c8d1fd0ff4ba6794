// tavik.datastructures.wispseq: a list that holds its items through weak
// references and loses them when they die.
#include "frame/frame.hpp"
#include "frame/generator.hpp"

#include <utility>
#include <vector>

using frame::Args;
using frame::Name;
using frame::Ref;

namespace {

const char kWispSeqDoc[] =
    "WispSeq Class\n"
    "\n"
    "A list that does not keep its items alive.  It stores a weak reference\n"
    "to every object it is given and hands back the objects themselves; when\n"
    "the interpreter frees an object, its entries leave the list by\n"
    "themselves (each weak reference calls the list's own remove()).\n"
    "\n"
    "    >>> class Item: pass\n"
    "    >>> a, b = Item(), Item()\n"
    "    >>> seq = WispSeq([a, b])\n"
    "    >>> len(seq)\n"
    "    2\n"
    "    >>> del a\n"
    "    >>> len(seq)\n"
    "    1\n"
    "\n"
    "Warning: what the list holds depends on garbage collection.  An object\n"
    "stays in the list for as long as something else keeps it alive, and an\n"
    "object that only lives in a reference cycle leaves it only when the\n"
    "cycle collector frees it.  The list itself lives in a cycle with its\n"
    "entries once it holds any, so it is freed by the cycle collector too.\n"
    "\n"
    "Copying and pickling: copy.copy() and copy.deepcopy() give a new,\n"
    "independent list of new weak references to the same objects (the\n"
    "objects are never copied), whose entries leave the copy when the\n"
    "objects die.  A WispSeq cannot be pickled: a pickle would have to keep\n"
    "the objects alive or lose them, so pickle raises TypeError.";

// The type of weakref.ref, taken when the module body runs.
PyTypeObject* g_weakref_ref = nullptr;

Name n_weakref("weakref");
Name n_collections("collections");
Name n_UserList("UserList");
Name n_WispSeq("WispSeq");
Name n_ref("ref");
Name n_ReferenceType("ReferenceType");
Name n_data("data");
Name n_remove("remove");
Name n_class("__class__");
Name n_name("__name__");
Name n_new("__new__");
Name n_dict("__dict__");
Name n_update("update");
Name n_format("format");
Name n_init("__init__");
Name n_contains("__contains__");
Name n_getitem("__getitem__");
Name n_setitem("__setitem__");
Name n_iter("__iter__");
Name n_iadd("__iadd__");
Name n_append("append");
Name n_index("index");
Name n_count("count");
Name n_pop("pop");
Name n_insert("insert");
Name n_extend("extend");
Name n_sort("sort");
Name n_deepcopy("deepcopy");
Name n_copy_module("copy");

// ---------------------------------------------------------------------------
// super() calls.
//
// `UserList`'s own methods as the module found them at import.  While
// super().<name> is still that function, the base method's one statement
// (`self.data.<name>(...)`, see collections.UserList) is done here directly,
// with the same attribute lookups, instead of through a Python call.
// A function of UserList as found at import, and its code object then (a
// function whose __code__ was replaced since no longer does what the
// shortcut does).
struct Original {
    PyObject* func = nullptr;
    PyObject* code = nullptr;
};

struct UserListMethods {
    Original init, contains, getitem, setitem, append, index, count, pop, insert, extend, remove,
        sort;
    PyObject* globals = nullptr;  // the namespace of collections
} g_ul;

// True when super().<name> is UserList's original method, with its original
// code.  `fact` is the caller's own: one per method.  The answer holds until
// the next call into Python: take it where the method looks super().<name>
// up.
bool base_is(const Args& a, Name& name, const Original& original, frame::TypeCache<bool>& fact) {
    if (!original.func) return false;
    const bool found = fact.get(Py_TYPE(a[0]), [&](PyTypeObject*) {
        return frame::super_lookup_raw(a, name.get()) == original.func;
    });
    return found && PyFunction_GET_CODE(original.func) == original.code;
}

using frame::super_call;

// super().<name>, looked up where the method's own statement evaluates it:
// before the arguments, whose evaluation (wrapping, probing) may run Python
// that changes the classes.  `plain` when it is UserList's own function: the
// caller does its one statement itself.
frame::SuperMethod base_method(const Args& a, Name& name, const Original& original,
                               frame::TypeCache<bool>& fact) {
    return frame::SuperMethod(a, name, base_is(a, name, original, fact));
}

// super().<name> of each method that reaches UserList.
frame::TypeCache<bool> fact_append;
frame::TypeCache<bool> fact_contains;
frame::TypeCache<bool> fact_count;
frame::TypeCache<bool> fact_extend;
frame::TypeCache<bool> fact_getitem;
frame::TypeCache<bool> fact_index;
frame::TypeCache<bool> fact_init;
frame::TypeCache<bool> fact_insert;
frame::TypeCache<bool> fact_pop;
frame::TypeCache<bool> fact_remove;
frame::TypeCache<bool> fact_setitem;
frame::TypeCache<bool> fact_sort;

frame::PlainAttr data_attr(n_data);
frame::ModuleAttr weakref_dot_ref(n_ref);
frame::ModuleAttr weakref_reference_type(n_ReferenceType);
Ref data_of(PyObject* self) { return data_attr.get(self); }

// slice(None, None, None), made once (slices are immutable).
Ref whole_slice() {
    static PyObject* all = nullptr;
    if (!all) {
        all = PySlice_New(nullptr, nullptr, nullptr);
        if (!all) frame::fail();
    }
    return Ref::borrow(all);
}

// `self.data = value` is the generic store into the instance dictionary,
// with nothing of that name in the method order to take it.
frame::TypeCache<bool> g_plain_data_store;

bool plain_data_store(PyTypeObject* type) {
    return g_plain_data_store.get(type, [](PyTypeObject* t) {
        return t->tp_setattro == PyObject_GenericSetAttr && data_attr.plain_for(t);
    });
}

// ---------------------------------------------------------------------------
// Entries.

bool is_weakref_ref(PyObject* ref) { return ref == reinterpret_cast<PyObject*>(g_weakref_ref); }

// Calls an entry: its referent, or None once it is dead.
Ref deref(PyObject* entry) {
    if (PyWeakref_CheckRefExact(entry)) return frame::own(compat::weakref_get(entry));
    return frame::call(entry);
}

// Wraps x: weakref.ref(x, self.remove), both names looked up now.
//
// `cb`, when given, holds the callback of the element wrapped before: a
// bound method that calls the same function on the same object as the one
// just looked up makes the same call, and is used instead.  The new one dies
// at once, so the entries of one call hold a single bound method between
// them and do not double the objects the collector tracks.
//
// Reading `self.remove` makes that bound method anew: where the type keeps
// the generic attribute lookup, its `remove` is a plain function (bound to
// the instance by the lookup) and the instance dictionary has no `remove`,
// the read would bind the function found to self, and when that is what
// `cb` holds already it is not made at all.  That a dictionary has no
// `remove` shows in its keys when they are few, and is kept with its stamp,
// where the stamp follows every store to the instance's attributes (see
// dict_stamp), for the next element or call.
struct Callback {
    Ref last;
    // The instance may hold no attribute yet (its __init__ is wrapping):
    // worth asking before its dictionary.
    bool maybe_bare = false;
    // It was found to hold none, and nothing has run since that could have
    // given it one (cleared by whoever runs code between two wraps).
    bool bare = false;
};

frame::TypeCache<PyObject*> g_remove_function;

// The instance dictionary found without `remove` last (compared, never
// used: a dictionary that dies changes the stamp) and its stamp then.
struct {
    const PyObject* dict = nullptr;
    std::uint64_t stamp = 0;
} g_without_remove;

// Where `remove` sits among the keys that the instances of a class share.
frame::SharedKeyIndex g_remove_slot(n_remove);

bool read_would_bind_again(PyObject* self, Callback& cb, bool& looked_up) {
    PyObject* prev = cb.last.get();
    if (!PyMethod_Check(prev) || PyMethod_GET_SELF(prev) != self) return false;
    PyObject* f = g_remove_function.get(Py_TYPE(self), [](PyTypeObject* t) -> PyObject* {
        if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_dictoffset == 0) return nullptr;
        PyObject* found = frame::mro_lookup_raw(t, n_remove.get());
        if (!found) PyErr_Clear();  // the generic read decides
        return found && (PyFunction_Check(found) || Py_TYPE(found) == frame::function_type())
                   ? found
                   : nullptr;
    });
    if (!f || PyMethod_GET_FUNCTION(prev) != f) return false;
    // An instance without attributes of its own (one being made) has no
    // `remove` either: its dictionary is not made for the question.
    if (cb.maybe_bare) {
        if (cb.bare || compat::holds_no_attributes(self)) return cb.bare = true;
        cb.maybe_bare = false;
    }
    // Where the instance keeps its attributes inline (3.11 to 3.13, see
    // compat::inline_values), its values show whether it holds a `remove`:
    // nothing is made and nothing runs.
    if constexpr (compat::inline_values_read) {
        Py_ssize_t room = 0;
        if (PyObject** values = compat::inline_values(self, room)) {
            const Py_ssize_t i = g_remove_slot.get(Py_TYPE(self));
            return i < 0 || i >= room || !values[i];
        }
    }
    // The look-up in the instance dictionary may run code only through a key
    // of another type; the generic read binds the function it found before
    // it all the same.
    PyObject* found = compat::instance_dict(self);
    Ref dict = found ? Ref::borrow(found) : frame::own(PyObject_GenericGetDict(self, nullptr));
    auto& kept = g_without_remove;
    if (compat::instance_dict_stamped && kept.stamp && dict.get() == kept.dict &&
        compat::dict_stamp(dict.get(), true, compat::Watched::instances) == kept.stamp)
        return true;
    kept.stamp = 0;
    if (!frame::lacks_name(dict.get(), n_remove.get())) {
        looked_up = true;
        if (PyDict_GetItemWithError(dict.get(), n_remove.get())) return false;
        if (PyErr_Occurred()) frame::fail();
    }
    // Stamped after the look-up, whose result is that of the dictionary as
    // the look-up left it.
    if (compat::instance_dict_stamped &&
        compat::watch_dict(dict.get(), compat::Watched::instances)) {
        kept.dict = dict.get();
        kept.stamp = compat::dict_stamp(dict.get(), true, compat::Watched::instances);
    }
    return true;
}

// wrap()'s `quiet`, when given, is set when nothing ran but the making of the
// weak reference, an allocation that runs no collection either: the names
// were read as kept, the callback is the one before, and weakref.ref is the
// type.
Ref wrap(PyObject* self, PyObject* x, Callback* cb = nullptr, bool* quiet = nullptr) {
    PyObject* kept_weakref = frame::global_kept(n_weakref);
    Ref weakref = kept_weakref ? Ref::borrow(kept_weakref) : frame::global(n_weakref);
    PyObject* kept_ref = weakref_dot_ref.kept(weakref.get());
    Ref ref = kept_ref ? Ref::borrow(kept_ref) : weakref_dot_ref.get(weakref.get());
    bool looked_up = false;
    if (cb && cb->last && read_would_bind_again(self, *cb, looked_up)) {
        if (is_weakref_ref(ref.get())) {
            if (quiet)
                *quiet = compat::allocation_runs_no_collection && kept_weakref && kept_ref &&
                         !looked_up;
            return frame::own(PyWeakref_NewRef(x, cb->last.get()));
        }
        return frame::call(ref.get(), {x, cb->last.get()});
    }
    Ref callback = frame::getattr(self, n_remove);
    if (cb) {
        PyObject* prev = cb->last.get();
        PyObject* got = callback.get();
        if (prev && PyMethod_Check(prev) && PyMethod_Check(got) &&
            PyMethod_GET_FUNCTION(prev) == PyMethod_GET_FUNCTION(got) &&
            PyMethod_GET_SELF(prev) == PyMethod_GET_SELF(got))
            callback = cb->last;
        else
            cb->last = callback;
    }
    if (is_weakref_ref(ref.get())) return frame::own(PyWeakref_NewRef(x, callback.get()));
    return frame::call(ref.get(), {x, callback.get()});
}

// The wrapped elements of an argument, ready to be stored in one step.
//
// The objects themselves are kept alive until the entries are stored: an
// object that only the argument kept alive (a generator making new objects)
// would otherwise die before its entry reaches `data`, its clean-up callback
// would find nothing to remove, and the entry would stay behind dead.  When
// a Wrapped goes, the entries go first (references that were not stored die
// with them, without callbacks), then the objects: those that die now leave
// `data` through their callbacks as usual; each of the two last first, as a
// list releases its items.
class Wrapped {
public:
    Wrapped() = default;
    Wrapped(Wrapped&&) = default;
    Wrapped& operator=(Wrapped&& other) noexcept {
        clear();
        pairs_ = std::move(other.pairs_);
        entries = std::move(other.entries);
        return *this;
    }
    ~Wrapped() { clear(); }
    void reserve(Py_ssize_t n) { pairs_.reserve(static_cast<std::size_t>(n)); }
    void add(Ref object, Ref entry) { pairs_.emplace_back(std::move(object), std::move(entry)); }
    // Makes `entries` the list of the entries added (taken from here).
    void finish() {
        Ref list = frame::own(PyList_New(static_cast<Py_ssize_t>(pairs_.size())));
        for (std::size_t i = 0; i < pairs_.size(); i++)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pairs_[i].second.release());
        entries = std::move(list);
    }

    Ref entries;  // the list of entries, or the one entry of wrap()

private:
    void clear() noexcept {
        entries.reset();
        for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) it->second.reset();
        while (!pairs_.empty()) pairs_.pop_back();
    }
    std::vector<std::pair<Ref, Ref>> pairs_;  // (object, entry)
};

// Wraps each object that `each` hands to the function it is given into a
// new list, with whether code may have run since the one before (getting
// the object).  `each` also gets the Wrapped being filled, to reserve room
// once it knows how many objects come.  `being_made` when __init__ wraps:
// the instance may have no attributes yet.
template <class Each>
Wrapped wrap_each(PyObject* self, bool being_made, Py_ssize_t expected, Each each) {
    Wrapped w;
    Callback cb;
    cb.maybe_bare = being_made;
    w.reserve(expected);
    each([&](Ref x, bool code_ran) {
        if (code_ran) cb.bare = false;
        // (whether the instance holds attributes is known from 3.12 only)
        bool quiet = false;
        Ref entry =
            wrap(self, x.get(), &cb, compat::allocation_runs_no_collection ? &quiet : nullptr);
        if (!quiet) cb.bare = false;
        w.add(std::move(x), std::move(entry));
    }, w);
    w.finish();
    return w;
}

// Iterates `items` and wraps each element into a new list; nothing is stored
// until all of them are wrapped.  A list or tuple of exactly those types is
// read by position as its iterator reads it (the length read again for each
// element: wrapping may run code that changes the list).  `being_made` when
// __init__ wraps: the instance may have no attributes yet.
Wrapped wrap_all(PyObject* self, PyObject* items, bool being_made = false) {
    Ref held = Ref::borrow(items);
    if (PyList_CheckExact(items) || PyTuple_CheckExact(items)) {
        const bool list = PyList_CheckExact(items);
        return wrap_each(self, being_made, Py_SIZE(items), [&](auto add, Wrapped&) {
            for (Py_ssize_t i = 0; i < Py_SIZE(items); i++)
                add(Ref::borrow(list ? PyList_GET_ITEM(items, i) : PyTuple_GET_ITEM(items, i)),
                    false);
        });
    }
    return wrap_each(self, being_made, 8, [&](auto add, Wrapped&) {
        Ref it = frame::iter(items);
        while (Ref x = frame::next(it.get())) add(std::move(x), true);
    });
}

// Probes x: weakref.ref(x).  Empty when x cannot be weakly referenced
// (the TypeError of weakref.ref): such an object is in no WispSeq.
Ref probe(PyObject* x) {
    Ref weakref = frame::global(n_weakref);
    Ref ref = weakref_dot_ref.get(weakref.get());
    try {
        if (is_weakref_ref(ref.get())) return frame::own(PyWeakref_NewRef(x, nullptr));
        return frame::call(ref.get(), {x});
    } catch (const frame::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
        PyErr_Clear();
        return Ref();
    }
}

// The ValueError a list raises for an item it does not hold
// (list.<name>(x) on an empty list: no comparisons are made).
[[noreturn]] void not_in_list(Name& name, PyObject* x) {
    Ref empty = frame::own(PyList_New(0));
    frame::call_method(empty.get(), name, {x});
    frame::raise(PyExc_SystemError, "list lookup of an absent item succeeded");
}

// Length and item of `data`, as iteration by position sees them.
Py_ssize_t length(PyObject* data) {
    if (PyList_CheckExact(data)) return PyList_GET_SIZE(data);
    return frame::check_size(PyObject_Size(data));
}

Ref item_at(PyObject* data, Py_ssize_t i) {
    if (PyList_CheckExact(data)) return Ref::borrow(PyList_GET_ITEM(data, i));
    return frame::own(PySequence_GetItem(data, i));
}

// The live objects of the entries, in order (dead entries are left out).
Ref live_objects(PyObject* self) {
    Ref data = data_of(self);
    Ref out = frame::own(PyList_New(0));
    for (Py_ssize_t i = 0; i < length(data.get()); i++) {
        Ref entry = item_at(data.get(), i);
        Ref obj = deref(entry.get());
        if (obj.get() != Py_None) frame::check(PyList_Append(out.get(), obj.get()));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The two generators.

struct IterLocals {
    Ref self, data;
    Py_ssize_t i = 0;
    int traverse(visitproc visit, void* arg) const {
        return frame::visit_refs(visit, arg, self, data);
    }
};

frame::GenDef g_iter{Name("__iter__"), Name("WispSeq.__iter__")};

// The object of the entry at position i (then the next position), or empty
// past the end; the length is read at every step.
Ref object_at(IterLocals& L) {
    PyObject* data = L.data.get();
    if (PyList_CheckExact(data)) {
        if (L.i >= PyList_GET_SIZE(data)) return Ref();
        // A weak reference of the exact type is read without running code:
        // the list's reference to it is enough.
        PyObject* entry = PyList_GET_ITEM(data, L.i);
        if (PyWeakref_CheckRefExact(entry)) {
            L.i++;
            return frame::own(compat::weakref_get(entry));
        }
    }
    if (L.i >= length(data)) return Ref();
    Ref entry = item_at(data, L.i++);
    return deref(entry.get());
}

frame::GenBody iter_body(IterLocals L) {
    L.data = data_of(L.self.get());
    while (Ref obj = object_at(L)) co_yield std::move(obj);
}

Ref WispSeq_iter(Args a) {
    IterLocals L;
    L.self = Ref::borrow(a[0]);
    return frame::make_generator(g_iter, iter_body(std::move(L)));
}

struct SliceLocals {
    Ref self, index;
    Ref entries;  // iterator over self.data[index]
    int traverse(visitproc visit, void* arg) const {
        return frame::visit_refs(visit, arg, self, index, entries);
    }
};

frame::GenDef g_genexpr{Name("genexpr"), Name("WispSeq.__getitem__.<locals>.genexpr")};

// The next object of the slice.  `quiet`, when given, is cleared unless
// the entry is a weak reference of the exact type (dereferenced without
// running code).
Ref next_object(SliceLocals& L, bool* quiet = nullptr) {
    Ref entry = frame::next(L.entries.get());
    if (!entry) return Ref();
    if (quiet && !PyWeakref_CheckRefExact(entry.get())) *quiet = false;
    return deref(entry.get());
}

frame::GenBody slice_body(SliceLocals L) {
    {
        Ref data = data_of(L.self.get());
        Ref sub = frame::getitem(data.get(), L.index.get());
        L.entries = frame::iter(sub.get());
    }
    while (Ref obj = next_object(L)) co_yield std::move(obj);
}

// ---------------------------------------------------------------------------
// The methods.

// collections.UserList as UserList's own methods see it (their global).
Ref userlist_global() {
    PyObject* ul = PyDict_GetItemWithError(g_ul.globals, n_UserList.get());
    if (!ul) {
        if (PyErr_Occurred()) frame::fail();
        frame::raisef(PyExc_NameError, frame::Loc::current(), "name '%U' is not defined",
                      n_UserList.get());
    }
    return Ref::borrow(ul);
}

// The body of __init__, with `wrap_items` wrapping the items argument.
template <class WrapItems>
Ref init_with(Args a, WrapItems wrap_items) {
    PyObject* self = a[0];
    const bool plain = base_is(a, n_init, g_ul.init, fact_init);
    Ref init;
    if (!plain) init = frame::super_attr(a, n_init);
    Wrapped w = wrap_items();
    Ref entries = w.entries;
    if (!plain) {
        frame::call(init.get(), {entries.get()});
        return frame::none();
    }
    // UserList.__init__(entries): self.data = [], then self.data[:] =
    // initlist.  Where the store is the generic one into an instance without
    // `data` yet (so that it releases nothing), no code runs between the two
    // statements, and storing the new list of entries itself ends the same.
    if (PyList_CheckExact(entries.get()) && plain_data_store(Py_TYPE(self))) {
        if (compat::holds_no_attributes(self)) {  // nothing to ask its dictionary
            frame::setattr(self, n_data, entries.get());
            return frame::none();
        }
        Ref dict = frame::own(PyObject_GenericGetDict(self, nullptr));
        if (!PyDict_GetItemWithError(dict.get(), n_data.get())) {
            if (PyErr_Occurred()) frame::fail();
            // (The look-up runs code only through a key of another type,
            // which may have changed the class: asked again.)
            if (plain_data_store(Py_TYPE(self))) {
                frame::setattr(self, n_data, entries.get());
                return frame::none();
            }
        }
    }
    // statement by statement
    Ref fresh = frame::own(PyList_New(0));
    frame::setattr(self, n_data, fresh.get());  // self.data = []
    fresh.reset();
    Ref all = whole_slice();
    Ref data = data_of(self);
    // type(initlist) == type(self.data): both types held, the comparison
    // may run Python
    Ref theirs = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(entries.get())));
    Ref ours = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(data.get())));
    data.reset();
    if (frame::check(PyObject_RichCompareBool(theirs.get(), ours.get(), Py_EQ))) {
        data = data_of(self);  // self.data[:] = initlist
        frame::setitem(data.get(), all.get(), entries.get());
    } else if (frame::isinstance(entries.get(), userlist_global().get())) {
        Ref source = frame::getattr(entries.get(), n_data);  // initlist.data[:]
        Ref copy = frame::getslice(source.get(), nullptr, nullptr);
        data = data_of(self);
        frame::setitem(data.get(), all.get(), copy.get());
    } else {
        Ref copy = frame::own(PySequence_List(entries.get()));  // list(initlist)
        frame::setattr(self, n_data, copy.get());
    }
    return frame::none();
}

Ref WispSeq_init(Args a) {
    return init_with(a, [&] { return wrap_all(a[0], a[1], true); });
}

Ref WispSeq_contains(Args a) {
    frame::SuperMethod base = base_method(a, n_contains, g_ul.contains, fact_contains);
    Ref p = probe(a[1]);
    if (!p) return frame::boolean(false);
    if (!base.plain()) return base.call({p.get()});
    Ref data = data_of(a[0]);
    return frame::boolean(frame::contains(data.get(), p.get()));
}

// An exact list's element at an int position in range (borrowed), read
// directly, without running code; nullptr, with no exception, for anything
// else, which the subscript answers.
PyObject* element_at(PyObject* data, PyObject* index) noexcept {
    if (!PyList_CheckExact(data) || !PyLong_CheckExact(index)) return nullptr;
    Py_ssize_t i = 0;
    if (!compat::compact_int(index, i)) {
        i = PyLong_AsSsize_t(index);
        if (i == -1 && PyErr_Occurred()) {
            PyErr_Clear();  // out of any range: the subscript says so
            return nullptr;
        }
    }
    const Py_ssize_t n = PyList_GET_SIZE(data);
    if (i < 0) i += n;
    return i >= 0 && i < n ? PyList_GET_ITEM(data, i) : nullptr;
}

// data[index]
Ref list_item(PyObject* data, PyObject* index) {
    if (PyObject* entry = element_at(data, index)) return Ref::borrow(entry);
    return frame::getitem(data, index);
}

// ---------------------------------------------------------------------------
// Slices.
//
// A slice is `self.__class__(genexpr())`.  Where the class makes its
// instances as WispSeq does (type.__call__ its metaclass's call, as ABCMeta's
// is; a __new__ that ignores the arguments, object's as WispSeq's; this
// module's __init__ the one type.__call__ runs), the generator would be
// seen by that __init__ alone, which iterates it to the end at once.  The
// slice is then made here: what type.__call__, the __init__ and the
// generator body would do, in the same order, with the same traceback
// entries when one of them fails, without making the generator or calling
// through the class.

// Whether `init` (plain_init's answer, or nullptr) is this module's __init__.
bool is_own_init(PyObject* init) { return frame::is_impl(init, WispSeq_init); }

// The generator body of a slice (slice_body), run a step at a time by the
// one who would iterate the generator.
class SliceSteps {
public:
    explicit SliceSteps(SliceLocals L) noexcept : L_(std::move(L)) {}
    // The next object, or empty once the body has ended.  `quiet` tells
    // whether no code ran for it: a step of a list's iterator to a weak
    // reference of the exact type, dereferenced (asked from 3.12 only, where
    // wrapping makes use of it).
    Ref next(bool& quiet) {
        quiet = false;
        if (done_) return Ref();
        try {
            if (!L_.entries) {
                Ref data = data_of(L_.self.get());
                Ref sub = frame::getitem(data.get(), L_.index.get());
                L_.entries = frame::iter(sub.get());
                if (PyList_CheckExact(sub.get())) size_ = PyList_GET_SIZE(sub.get());
            } else if constexpr (compat::allocation_runs_no_collection) {
                quiet = Py_IS_TYPE(L_.entries.get(), &PyListIter_Type);
            }
            Ref obj = next_object(L_, quiet ? &quiet : nullptr);
            if (!obj) end();
            return obj;
        } catch (...) {
            const int line = frame::to_python();
            {
                frame::ErrorStash stash;
                end();
            }
            frame::body_failed_as(g_genexpr, line);
            frame::fail();
        }
    }

    // How many objects the slice holds, when it is a list (else 0): known
    // once the first step has made it.
    Py_ssize_t size() const noexcept { return size_; }

private:
    // The locals go as the generator drops its body.
    void end() {
        done_ = true;
        SliceLocals gone = std::move(L_);
    }
    SliceLocals L_;
    Py_ssize_t size_ = 0;
    bool done_ = false;
};

// self.__class__(genexpr()) for the slice `index` of self.
Ref make_slice(PyObject* self, PyObject* index) {
    Ref cls = frame::getattr(self, n_class);
    SliceLocals L;
    L.self = Ref::borrow(self);
    L.index = Ref::borrow(index);
    if (!is_own_init(frame::plain_class_init(cls.get()))) {
        Ref gen = frame::make_generator(g_genexpr, slice_body(std::move(L)));
        return frame::call(cls.get(), {gen.get()});
    }
    // type.__call__(cls, generator)
    auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
    frame::RecursionGuard guard;
    Ref no_args = frame::own(PyTuple_New(0));
    Ref obj = frame::own(type->tp_new(type, no_args.get(), nullptr));
    // __init__ found on the type of the new instance (an instance of cls),
    // after __new__, whose allocation may have run any code.
    PyTypeObject* made = Py_TYPE(obj.get());
    PyObject* init = frame::plain_init(made);
    if (!is_own_init(init)) {
        Ref gen = frame::make_generator(g_genexpr, slice_body(std::move(L)));
        Ref args = frame::own(PyTuple_Pack(1, gen.get()));
        if (made->tp_init(obj.get(), args.get(), nullptr) < 0) frame::fail();
        return obj;
    }
    PyObject* slots[] = {obj.get(), Py_None};  // the items are not read
    auto* f = reinterpret_cast<frame::Function*>(init);
    PyObject* done = frame::run_as(init, [&]() -> Ref {
        SliceSteps steps(std::move(L));
        return init_with(Args{f, slots}, [&] {
            return wrap_each(obj.get(), true, 8, [&](auto add, Wrapped& w) {
                bool quiet = false;
                bool sized = false;
                while (Ref x = steps.next(quiet)) {
                    if (!sized) w.reserve(steps.size());
                    sized = true;
                    add(std::move(x), !quiet);
                }
            });
        });
    });
    if (!done) frame::fail();
    Py_DECREF(done);  // None
    return obj;
}

Ref WispSeq_getitem(Args a) {
    PyObject* self = a[0];
    PyObject* index = a[1];
    if (PySlice_Check(index)) return make_slice(self, index);
    Ref entry;
    if (base_is(a, n_getitem, g_ul.getitem, fact_getitem)) {
        Ref data = data_of(self);
        entry = list_item(data.get(), index);
    } else {
        entry = super_call(a, n_getitem, {index});
    }
    return deref(entry.get());
}

Ref WispSeq_setitem(Args a) {
    PyObject* self = a[0];
    PyObject* index = a[1];
    Wrapped w;
    if (PySlice_Check(index))
        w = wrap_all(self, a[2]);
    else
        w.entries = wrap(self, a[2]);
    Ref value = w.entries;
    if (!base_is(a, n_setitem, g_ul.setitem, fact_setitem))
        return super_call(a, n_setitem, {index, value.get()});
    Ref data = data_of(self);
    frame::setitem(data.get(), index, value.get());
    return frame::none();
}

Ref WispSeq_eq(Args a) {
    Ref objects = frame::own(PySequence_List(a[0]));
    return frame::own(PyObject_RichCompare(objects.get(), a[1], Py_EQ));
}

Ref WispSeq_reversed(Args a) {
    Ref step = frame::own(PyLong_FromLong(-1));
    Ref backwards = frame::own(PySlice_New(nullptr, nullptr, step.get()));
    return frame::getitem(a[0], backwards.get());
}

Ref WispSeq_add(Args a) {
    PyObject* self = a[0];
    PyObject* item = a[1];
    Ref cls = frame::global(n_WispSeq);
    if (!frame::isinstance(item, cls.get())) {
        Ref fmt =
            frame::unicode("can only concatenante WispSeq (not \"{value_type}\") to WispSeq");
        Ref format = frame::getattr(fmt.get(), n_format);
        Ref item_type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(item)));
        Ref type_name = frame::getattr(item_type.get(), n_name);
        Ref kwnames = frame::own(Py_BuildValue("(s)", "value_type"));
        PyObject* args[] = {type_name.get()};
        Ref msg = frame::call_args(format.get(), args, 0, kwnames.get());
        frame::raise(PyExc_TypeError, msg.get());
    }
    Ref result = frame::call(cls.get());
    frame::call_method(result.get(), n_extend, {self});
    frame::call_method(result.get(), n_extend, {item});
    return result;
}

Ref WispSeq_iadd(Args a) {
    Wrapped w = wrap_all(a[0], a[1]);
    return super_call(a, n_iadd, {w.entries.get()});
}

Ref WispSeq_remove(Args a) {
    PyObject* self = a[0];
    PyObject* item = a[1];
    Ref weakref = frame::global(n_weakref);
    Ref reftype = weakref_reference_type.get(weakref.get());
    const bool is_ref = frame::isinstance(item, reftype.get());
    frame::SuperMethod base = base_method(a, n_remove, g_ul.remove, fact_remove);
    Ref target;
    if (is_ref) {
        target = Ref::borrow(item);
    } else {
        target = probe(item);
        if (!target) not_in_list(n_remove, item);
    }
    if (!base.plain()) {
        base.call({target.get()});
        return frame::none();
    }
    Ref data = data_of(self);
    frame::call_method(data.get(), n_remove, {target.get()});
    return frame::none();
}

// `self.data` where the plain read finds it (empty otherwise, the read the
// method makes itself reporting any failure).
Ref peek_data(PyObject* self) {
    PyObject* data = data_attr.find(self);
    if (!data) PyErr_Clear();
    return Ref::steal(data);
}

// The callback of the last entry of `data` (that of self, or empty), where
// reading the entries runs no code: the bound method that wrap() uses again
// when reading `self.remove` would make the same one (empty otherwise).
Ref last_callback(const Ref& data) {
    const Py_ssize_t n = data && PyList_CheckExact(data.get()) ? PyList_GET_SIZE(data.get()) : 0;
    if (n == 0) return Ref();
    PyObject* entry = PyList_GET_ITEM(data.get(), n - 1);
    if (!PyWeakref_CheckRefExact(entry)) return Ref();
    return Ref::borrow(compat::weakref_callback(entry));
}

Ref WispSeq_append(Args a) {
    PyObject* self = a[0];
    frame::SuperMethod base = base_method(a, n_append, g_ul.append, fact_append);
    Callback cb;
    Ref data = peek_data(self);
    cb.last = last_callback(data);
    bool quiet = false;
    Ref entry = wrap(self, a[1], &cb, &quiet);
    if (!base.plain()) return base.call({entry.get()});
    // self.data, read after the argument is made: the list read before when
    // nothing ran since
    if (!quiet || !data) data = data_of(self);
    if (PyList_CheckExact(data.get()))
        frame::check(PyList_Append(data.get(), entry.get()));
    else
        frame::call_method(data.get(), n_append, {entry.get()});
    return frame::none();
}

Ref WispSeq_index(Args a) {
    frame::SuperMethod base = base_method(a, n_index, g_ul.index, fact_index);
    Ref p = probe(a[1]);
    if (!p) not_in_list(n_index, a[1]);
    if (!base.plain()) return base.call({p.get()});
    Ref data = data_of(a[0]);
    return frame::call_method(data.get(), n_index, {p.get()});
}

Ref WispSeq_count(Args a) {
    frame::SuperMethod base = base_method(a, n_count, g_ul.count, fact_count);
    Ref p = probe(a[1]);
    if (!p) return frame::own(PyLong_FromLong(0));
    if (!base.plain()) return base.call({p.get()});
    Ref data = data_of(a[0]);
    return frame::call_method(data.get(), n_count, {p.get()});
}

Ref WispSeq_pop(Args a) {
    Ref entry;
    if (base_is(a, n_pop, g_ul.pop, fact_pop)) {
        Ref data = data_of(a[0]);
        entry = frame::call_method(data.get(), n_pop, {a[1]});
    } else {
        entry = super_call(a, n_pop, {a[1]});
    }
    return deref(entry.get());
}

Ref WispSeq_insert(Args a) {
    frame::SuperMethod base = base_method(a, n_insert, g_ul.insert, fact_insert);
    Ref entry = wrap(a[0], a[2]);
    if (!base.plain()) return base.call({a[1], entry.get()});
    Ref data = data_of(a[0]);
    frame::call_method(data.get(), n_insert, {a[1], entry.get()});
    return frame::none();
}

Ref WispSeq_extend(Args a) {
    PyObject* self = a[0];
    Wrapped w = wrap_all(self, a[1]);
    Ref entries = w.entries;
    if (!base_is(a, n_extend, g_ul.extend, fact_extend))
        return super_call(a, n_extend, {entries.get()});
    // UserList.extend: `self.data.extend(other)` unless `other` is a UserList
    if (frame::isinstance(entries.get(), userlist_global().get()))
        return frame::call(g_ul.extend.func, {self, entries.get()});
    Ref data = data_of(self);
    frame::call_method(data.get(), n_extend, {entries.get()});
    return frame::none();
}

// The key functions of sort.
Ref sort_key_referent(Args a) { return deref(a[0]); }

Ref sort_key_user(Args a) {
    Ref obj = deref(a[0]);
    return frame::call(a.func->closure, {obj.get()});
}

// Removes the dead entries of `data`.  An object that dies while the list
// is being sorted cannot leave it (the list is empty for the duration of the
// sort, so its clean-up callback finds nothing); its entries go here.
void drop_dead_entries(PyObject* self) {
    Ref data = data_of(self);
    if (!PyList_CheckExact(data.get())) return;
    for (Py_ssize_t i = PyList_GET_SIZE(data.get()) - 1; i >= 0; i--) {
        if (i >= PyList_GET_SIZE(data.get())) continue;
        PyObject* entry = PyList_GET_ITEM(data.get(), i);
        if (!PyWeakref_CheckRefExact(entry)) continue;
        Ref obj = deref(entry);
        if (obj.get() == Py_None) frame::check(PyList_SetSlice(data.get(), i, i + 1, nullptr));
    }
}

Ref WispSeq_sort(Args a) {
    PyObject* self = a[0];
    PyObject* key = a[1];
    Ref keyfunc;
    if (key == Py_None) {
        frame::Def def{"<lambda>",
                       {"x"},
                       sort_key_referent,
                       nullptr,
                       0,
                       {},
                       "WispSeq.sort.<locals>.<lambda>",
                       "WispSeq.sort.lambda1"};
        keyfunc = frame::make_function(def);
    } else {
        frame::Def def{"<lambda>",
                       {"x"},
                       sort_key_user,
                       nullptr,
                       0,
                       {},
                       "WispSeq.sort.<locals>.<lambda>",
                       "WispSeq.sort.lambda2"};
        keyfunc = frame::make_function(def, nullptr, key);
    }
    Ref kwnames = frame::own(Py_BuildValue("(ss)", "key", "reverse"));
    PyObject* args[] = {keyfunc.get(), a[2]};
    Ref result;
    try {
        if (base_is(a, n_sort, g_ul.sort, fact_sort)) {
            Ref data = data_of(self);
            Ref sort = frame::getattr(data.get(), n_sort);
            frame::call_args(sort.get(), args, 0, kwnames.get());
            result = frame::none();
        } else {
            result = super_call(a, n_sort, args, 0, kwnames.get());
        }
    } catch (const frame::Error&) {
        frame::Caught caught;
        drop_dead_entries(self);
        caught.reraise();
    }
    drop_dead_entries(self);
    return result;
}

// "WispSeq([" + ", ".join(text(x) for x in self) + "])"
Ref listing(PyObject* self, PyObject* (*text)(PyObject*)) {
    Ref parts = frame::own(PyList_New(0));
    Ref it = frame::iter(self);
    while (Ref obj = frame::next(it.get())) {
        Ref t = frame::own(text(obj.get()));
        frame::check(PyList_Append(parts.get(), t.get()));
    }
    Ref sep = frame::unicode(", ");
    Ref joined = frame::own(PyUnicode_Join(sep.get(), parts.get()));
    return frame::own(PyUnicode_FromFormat("WispSeq([%U])", joined.get()));
}

Ref WispSeq_repr(Args a) { return listing(a[0], PyObject_Repr); }
Ref WispSeq_str(Args a) { return listing(a[0], PyObject_Str); }

// Repetition and right-hand addition make new instances (of the instance's
// class) holding new references to the objects.
Ref WispSeq_mul(Args a) {
    Ref objects = live_objects(a[0]);
    Ref repeated = frame::own(PyNumber_Multiply(objects.get(), a[1]));
    Ref cls = frame::getattr(a[0], n_class);
    return frame::call(cls.get(), {repeated.get()});
}

Ref WispSeq_radd(Args a) {
    Ref left = frame::own(PySequence_List(a[1]));
    Ref objects = live_objects(a[0]);
    Ref both = frame::own(PySequence_Concat(left.get(), objects.get()));
    Ref cls = frame::getattr(a[0], n_class);
    return frame::call(cls.get(), {both.get()});
}

Ref WispSeq_imul(Args a) {
    PyObject* self = a[0];
    Ref objects = live_objects(self);
    Ref repeated = frame::own(PyNumber_Multiply(objects.get(), a[1]));
    Wrapped w = wrap_all(self, repeated.get());
    Ref data = data_of(self);
    Ref all = whole_slice();
    frame::setitem(data.get(), all.get(), w.entries.get());
    return Ref::borrow(self);
}

// A copy has references of its own, whose callbacks clean the copy.
Ref copy_of(PyObject* self, PyObject* memo) {
    Ref cls = frame::getattr(self, n_class);
    Ref inst = frame::call_method(cls.get(), n_new, {cls.get()});
    Ref inst_attrs = frame::getattr(inst.get(), n_dict);
    if (memo) {  // memo[id(self)] = inst, as copy.deepcopy does before the state
        Ref id = frame::own(PyLong_FromVoidPtr(self));
        frame::setitem(memo, id.get(), inst.get());
    }
    Ref attrs = frame::getattr(self, n_dict);
    if (memo) {
        Ref copy_module = frame::own(PyImport_Import(n_copy_module.get()));
        Ref deepcopy = frame::getattr(copy_module.get(), n_deepcopy);
        attrs = frame::call(deepcopy.get(), {attrs.get(), memo});
    }
    frame::call_method(inst_attrs.get(), n_update, {attrs.get()});
    Ref objects = live_objects(self);
    Wrapped w = wrap_all(inst.get(), objects.get());
    frame::setitem(inst_attrs.get(), n_data.get(), w.entries.get());
    return inst;
}

Ref WispSeq_copy(Args a) { return copy_of(a[0], nullptr); }

// pickle: refused with a message of the interpreter's own form, before any
// entry is looked at.
Ref WispSeq_reduce_ex(Args a) {
    frame::raisef(PyExc_TypeError, frame::Loc::current(),
                  "cannot pickle '%.200s' object: it holds weak references",
                  Py_TYPE(a[0])->tp_name);
}
Ref WispSeq_deepcopy(Args a) { return copy_of(a[0], a[1]); }

// ---------------------------------------------------------------------------
// `s[i]` runs the class's mapping subscript slot.  The interpreter's generic
// slot looks up __getitem__ and calls it through a vectorcall; this slot runs
// the function directly (already bound: self and the index), as long as
// __getitem__ found on the type is still this module's function (reassigning
// it makes the interpreter install its generic slot again), and otherwise
// does what the generic slot does.

frame::OwnMethod own_getitem(n_getitem, WispSeq_getitem);

// s[i] for an int i as __getitem__ (`func`) does it, without the call,
// where super().__getitem__ is UserList's own: self.data read by the plain
// read, subscripted, and the entry dereferenced, in that order, as the
// function does them.  Like the interpreter's own subscript of a list, it
// does not count against the recursion limit.  nullptr, with no exception,
// when the function is to be called: nothing was done yet, or the plain
// read found no `data` in the instance dictionary (the function's own read
// then decides, as the generic lookup would).  A failure gets the
// function's traceback entry.
PyObject* item_in_place(PyObject* func, PyObject* self, PyObject* index) {
    PyObject* slots[] = {self, index};
    try {
        if (!base_is(Args{reinterpret_cast<frame::Function*>(func), slots}, n_getitem,
                     g_ul.getitem, fact_getitem))
            return nullptr;
    } catch (...) {
        PyErr_Clear();  // the call meets it again and reports it
        return nullptr;
    }
    // The read and the subscript may run code that drops the function from
    // its class: it is held for its traceback entry.
    Ref hold = Ref::borrow(func);
    PyObject* data = data_attr.find(self);
    if (!data) return PyErr_Occurred() ? frame::failed_as(func) : nullptr;
    Ref held = Ref::steal(data);
    PyObject* entry = element_at(data, index);
    Ref entry_held;
    if (!entry) {
        entry_held = Ref::steal(PyObject_GetItem(data, index));
        if (!entry_held) return frame::failed_as(func);
        entry = entry_held.get();
    }
    if (PyWeakref_CheckRefExact(entry)) return compat::weakref_get(entry);
    entry_held = Ref::borrow(entry);  // the call may drop it from the list
    PyObject* obj = PyObject_CallNoArgs(entry);
    return obj ? obj : frame::failed_as(func);
}

PyObject* wispseq_subscript(PyObject* self, PyObject* index) {
    PyObject* func = own_getitem.find(Py_TYPE(self));
    if (!func) return frame::call_special(self, n_getitem.get(), {index});
    if (PyLong_CheckExact(index)) {
        if (PyObject* obj = item_in_place(func, self, index)) return obj;
        if (PyErr_Occurred()) return nullptr;
    }
    return frame::call_function_raw(func, {self, index});  // holds func for the call
}

// `iter(s)`, `x in s` and `s[i] = x` run the class's slots: these run the
// body of the module's method in place of the call while type(s) keeps that
// method (the body's own calls count against the recursion limit, the
// slot's does not, as with a built-in list's), and otherwise hand over to
// the interpreter's generic slot, which the class had before.  `del s[i]`
// is UserList's and always takes the generic slot.
struct GenericSlots {
    getiterfunc iter = nullptr;
    objobjproc contains = nullptr;
    objobjargproc ass_subscript = nullptr;
} g_generic;

frame::OwnMethod own_iter(n_iter, WispSeq_iter);
frame::OwnMethod own_contains(n_contains, WispSeq_contains);
frame::OwnMethod own_setitem(n_setitem, WispSeq_setitem);

PyObject* wispseq_iter(PyObject* self) {
    PyObject* func = own_iter.find(Py_TYPE(self));
    if (!func) return g_generic.iter(self);
    PyObject* slots[] = {self};
    return frame::run_in_place(func, [&] {
        return WispSeq_iter(Args{frame::as_function(func), slots});
    });
}

int wispseq_contains(PyObject* self, PyObject* item) {
    PyObject* func = own_contains.find(Py_TYPE(self));
    if (!func) return g_generic.contains(self, item);
    PyObject* slots[] = {self, item};
    return frame::run_in_place_truth(func, [&] {
        return WispSeq_contains(Args{frame::as_function(func), slots});
    });
}

int wispseq_ass_subscript(PyObject* self, PyObject* index, PyObject* item) {
    PyObject* func = item ? own_setitem.find(Py_TYPE(self)) : nullptr;
    if (!func) return g_generic.ass_subscript(self, index, item);
    PyObject* slots[] = {self, index, item};
    return frame::run_in_place_status(func, [&] {
        return WispSeq_setitem(Args{frame::as_function(func), slots});
    });
}

// ---------------------------------------------------------------------------

void remember_userlist(PyObject* userlist) {
    if (g_ul.init.func || !PyType_Check(userlist)) return;
    PyObject* d = compat::type_dict(reinterpret_cast<PyTypeObject*>(userlist));
    struct {
        Original* slot;
        const char* name;
    } table[] = {
        {&g_ul.init, "__init__"},       {&g_ul.contains, "__contains__"},
        {&g_ul.getitem, "__getitem__"}, {&g_ul.setitem, "__setitem__"},
        {&g_ul.append, "append"},       {&g_ul.index, "index"},
        {&g_ul.count, "count"},         {&g_ul.pop, "pop"},
        {&g_ul.insert, "insert"},       {&g_ul.extend, "extend"},
        {&g_ul.remove, "remove"},       {&g_ul.sort, "sort"},
    };
    for (auto& e : table) {
        PyObject* f = PyDict_GetItemString(d, e.name);
        // kept for the life of the process; only plain functions qualify
        if (!f || !PyFunction_Check(f)) continue;
        e.slot->func = Py_NewRef(f);
        e.slot->code = Py_NewRef(PyFunction_GET_CODE(f));
    }
    PyObject* any = g_ul.init.func ? g_ul.init.func : g_ul.extend.func;
    if (any) g_ul.globals = Py_NewRef(PyFunction_GetGlobals(any));
}

void body(frame::Body& b) {
    g_weakref_ref = compat::weakref_ref_type();
    if (!g_weakref_ref) frame::fail();
    b.import("weakref");
    b.import("collections");
    Ref collections = frame::global(n_collections);
    Ref userlist = frame::getattr(collections.get(), n_UserList);
    remember_userlist(userlist.get());
    Ref empty = frame::own(PyTuple_New(0));

    frame::ClassDef c(b, "WispSeq", {userlist.get()}, kWispSeqDoc);
    c.def({"__init__", {"self", "items"}, WispSeq_init, nullptr, frame::SUPER, {empty.get()}});
    c.def({"__contains__", {"self", "item"}, WispSeq_contains, nullptr, frame::SUPER});
    c.def({"__getitem__", {"self", "index"}, WispSeq_getitem, nullptr, frame::SUPER});
    c.def({"__setitem__", {"self", "index", "item"}, WispSeq_setitem, nullptr, frame::SUPER});
    c.def({"__iter__", {"self"}, WispSeq_iter});
    c.def({"__eq__", {"self", "other"}, WispSeq_eq});
    c.def({"__reversed__", {"self"}, WispSeq_reversed});
    c.def({"__add__", {"self", "item"}, WispSeq_add});
    c.def({"__iadd__", {"self", "items"}, WispSeq_iadd, nullptr, frame::SUPER});
    c.def({"remove", {"self", "item"}, WispSeq_remove, nullptr, frame::SUPER});
    c.def({"append", {"self", "item"}, WispSeq_append, nullptr, frame::SUPER});
    c.def({"index", {"self", "item"}, WispSeq_index, nullptr, frame::SUPER});
    c.def({"count", {"self", "item"}, WispSeq_count, nullptr, frame::SUPER});
    Ref minus_one = frame::own(PyLong_FromLong(-1));
    c.def({"pop", {"self", "item"}, WispSeq_pop, nullptr, frame::SUPER, {minus_one.get()}});
    c.def({"insert", {"self", "index", "item"}, WispSeq_insert, nullptr, frame::SUPER});
    c.def({"extend", {"self", "items"}, WispSeq_extend, nullptr, frame::SUPER});
    c.def({"sort",
           {"self", "key", "reverse"},
           WispSeq_sort,
           nullptr,
           frame::SUPER,
           {Py_None, Py_False}});
    c.def({"__repr__", {"self"}, WispSeq_repr});
    c.def({"__str__", {"self"}, WispSeq_str});
    c.def({"__radd__", {"self", "other"}, WispSeq_radd});
    c.def({"__mul__", {"self", "n"}, WispSeq_mul});
    c.def({"__rmul__", {"self", "n"}, WispSeq_mul});
    c.def({"__imul__", {"self", "n"}, WispSeq_imul});
    c.def({"__copy__", {"self"}, WispSeq_copy});
    c.def({"__deepcopy__", {"self", "memo"}, WispSeq_deepcopy});
    c.def({"__reduce_ex__",
           {"self", "protocol"},
           WispSeq_reduce_ex,
           "Pickling is refused: raises TypeError."});
    Ref cls = c.build();
    frame::install_slot(cls.get(), [](PyTypeObject* t) {
        t->tp_as_mapping->mp_subscript = wispseq_subscript;
        g_generic = {t->tp_iter, t->tp_as_sequence->sq_contains,
                     t->tp_as_mapping->mp_ass_subscript};
        t->tp_iter = wispseq_iter;
        t->tp_as_sequence->sq_contains = wispseq_contains;
        t->tp_as_mapping->mp_ass_subscript = wispseq_ass_subscript;
    });
}

}  // namespace

TAVIK_MODULE(body, nullptr, true)
