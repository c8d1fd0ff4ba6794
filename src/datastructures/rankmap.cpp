// tavik.datastructures.rankmap: a mapping whose key order is an explicit,
// rearrangeable list.
//
// Every instance keeps `_data` (key -> value dict) and `_order` (list of the
// keys) as ordinary instance attributes, looked up on each use.  The methods
// below take shortcuts only where the shortcut provably gives the same result
// and makes the same calls into user code as the general path: exact dicts
// and lists, the class's own methods not overridden, and (for the sort in
// `items()`) keys of built-in types whose comparisons run no user code.
#include "frame/frame.hpp"

#include <cstring>
#include <vector>

using frame::Args;
using frame::Name;
using frame::Ref;

namespace {

const char kRankMapDoc[] =
    "RankMap\n"
    "\n"
    "A MutableMapping subclass that, like an ordered dictionary, remembers the\n"
    "order in which keys were first inserted, but also lets a key be moved to\n"
    "another place in that order with RankMap.move() (or placed there from the\n"
    "start with RankMap.insert()).\n"
    "\n"
    "Note: every key is held twice, once by the key-to-value dict and once by\n"
    "the order list, so a RankMap takes more memory than a plain dict.";

const char kInsertDoc[] =
    "Inserts a new key with its value at a given place in the key order.\n"
    "\n"
    "Args:\n"
    "    key: the new key; a key that is already present raises KeyError.\n"
    "    value: the value stored under the key.\n"
    "    position: index in the key order, with the rules of list.insert():\n"
    "        the key at that index and all later keys move one place right,\n"
    "        a negative position counts from the end and a position past the\n"
    "        end appends.\n"
    "\n"
    "Example:\n"
    "    >>> m = RankMap([('a', 1), ('b', 2), ('c', 3)])\n"
    "    >>> m.insert('d', 4, 1)\n"
    "    >>> list(m)\n"
    "    ['a', 'd', 'b', 'c']\n"
    "    >>> m['d']\n"
    "    4\n";

const char kMoveDoc[] =
    "Moves an existing key to a given place in the key order.\n"
    "\n"
    "Args:\n"
    "    key: the key to move; a missing key raises KeyError.\n"
    "    position: index in the key order once the key has been taken out,\n"
    "        with the rules of list.insert().\n"
    "\n"
    "Example:\n"
    "    >>> m = RankMap([('a', 1), ('b', 2), ('c', 3)])\n"
    "    >>> m.move('c', 0)\n"
    "    >>> list(m)\n"
    "    ['c', 'a', 'b']\n"
    "    >>> m.move('c', -1)\n"
    "    >>> list(m)\n"
    "    ['a', 'c', 'b']\n";

Name n_MutableMapping("MutableMapping");
Name n_data("_data");
Name n_order("_order");
frame::PlainAttr data_attr(n_data);
frame::PlainAttr order_attr(n_order);
Name n_sorted("sorted");
Name n_items("items");
Name n_update("update");
Name n_keys("keys");
Name n_append("append");
Name n_remove("remove");
Name n_insert("insert");
Name n_pop("pop");
Name n_index("index");
Name n_getitem("__getitem__");
Name n_setitem("__setitem__");
Name n_delitem("__delitem__");
Name n_iter("__iter__");
Name n_len("__len__");
Name n_class("__class__");
Name n_name("__name__");
Name n_key("key");
Name n_exists_fmt("%s already exist in Report");
Name n_repr_fmt("%s(%r)");

Ref RankMap_getitem(Args a);
Ref RankMap_setitem(Args a);
Ref RankMap_iter(Args a);
Ref RankMap_update(Args a);

// ---------------------------------------------------------------------------
// Helpers


// True when reading `self.<name>` runs no user code: the type uses the
// generic attribute lookup and defines nothing of that name, so the read is
// a plain look-up in the instance dictionary.  What the method order holds
// is kept per type (`known`, one per name).
bool plain_attr(PyObject* self, Name& name, frame::TypeCache<bool>& known) {
    PyTypeObject* t = Py_TYPE(self);
    if (t->tp_getattro != PyObject_GenericGetAttr) return false;
    return known.get(t, [&name](PyTypeObject* type) {
        return frame::mro_lookup(type, name.get()) == nullptr;
    });
}
frame::TypeCache<bool> g_order_plain;
frame::TypeCache<bool> g_data_plain;
bool order_is_plain(PyObject* self) { return plain_attr(self, n_order, g_order_plain); }
bool data_is_plain(PyObject* self) { return plain_attr(self, n_data, g_data_plain); }

// The module's function `impl` while `type` keeps it as its method `name`
// (borrowed from the type), else nullptr.  Kept per type.
template <frame::Impl impl>
PyObject* own_function(PyTypeObject* type, Name& name) {
    static frame::OwnMethod known(name, impl);
    return known.find(type);
}

// The same for the type of `self`, as a new reference (an empty Ref).
template <frame::Impl impl>
Ref own_method(PyObject* self, Name& name) {
    return Ref::borrow(own_function<impl>(Py_TYPE(self), name));
}


// The first index of an exact list whose item is `value` or equal to it, or
// -1: the comparisons (item == value, in order) that list.__contains__ and
// list.index() make, except that two str objects are compared directly.
// `ran_code`, when given, is set when a comparison went through the generic
// path (which may run user code).
//
// A str key is hashed first (as storing it in the dict will hash it anyway;
// hashing a ready str runs no code and cannot fail).  Then every str item
// whose hash is known and differs is unequal, and a run of them is passed
// over in a tight loop: a new key is compared with every key before it.
Py_ssize_t list_find(PyObject* lst, PyObject* value, bool* ran_code = nullptr) {
    const bool value_str = PyUnicode_CheckExact(value);
    Py_hash_t vhash = value_str ? compat::str_cached_hash(value) : -1;
    if (vhash == -1 && value_str && compat::str_is_ready(value))
        vhash = PyUnicode_Type.tp_hash(value);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lst); i++) {
        if (vhash != -1) {
            const Py_ssize_t n = PyList_GET_SIZE(lst);
            for (; i < n; i++) {
                PyObject* item = PyList_GET_ITEM(lst, i);
                if (item == value || !PyUnicode_CheckExact(item)) break;
                const Py_hash_t h = compat::str_cached_hash(item);
                if (h == -1 || h == vhash) break;
            }
            if (i == n) return -1;
        }
        PyObject* item = PyList_GET_ITEM(lst, i);
        if (item == value) return i;
        if (value_str && PyUnicode_CheckExact(item)) {
            int r = frame::str_eq(item, value, vhash);
            if (r == 1) return i;
            if (r == 0) continue;
        }
        if (ran_code) *ran_code = true;
        Py_INCREF(item);
        int cmp = PyObject_RichCompareBool(item, value, Py_EQ);
        Py_DECREF(item);
        if (cmp < 0) frame::fail();
        if (cmp > 0) return i;
    }
    return -1;
}

bool order_contains(PyObject* order, PyObject* key) {
    if (PyList_CheckExact(order)) return list_find(order, key) >= 0;
    return frame::contains(order, key);
}

// list.index(value) for an exact list, with its message.
Py_ssize_t list_index(PyObject* lst, PyObject* value) {
    Py_ssize_t i = list_find(lst, value);
    if (i >= 0) return i;
    PyErr_Format(PyExc_ValueError, "%R is not in list", value);
    frame::fail();
}

// The index list.insert() would take from `position` (its TypeError or
// OverflowError for anything else), worked out before anything changes.
Py_ssize_t list_position(PyObject* position) {
    Ref i = frame::own(PyNumber_Index(position));
    Py_ssize_t v = PyLong_AsSsize_t(i.get());
    if (v == -1 && PyErr_Occurred()) frame::fail();
    return v;
}

// self[key] = value through the type's __setitem__.
void store(PyObject* self, PyObject* key, PyObject* value) {
    if (Ref f = own_method<RankMap_setitem>(self, n_setitem)) {
        frame::call_function(f.get(), {self, key, value});
        return;
    }
    frame::setitem(self, key, value);
}

// ---------------------------------------------------------------------------
// RankMap

Ref RankMap_init(Args a) {
    PyObject* self = a[0];
    Ref data = frame::own(PyDict_New());
    frame::setattr(self, n_data, data.get());
    Ref order = frame::own(PyList_New(0));
    frame::setattr(self, n_order, order.get());
    Ref update = frame::getattr(self, n_update);
    frame::call_own_args(update.get(), self, RankMap_update, a[1], a[2]);
    return frame::none();
}

Ref RankMap_getitem(Args a) {
    Ref data = data_attr.get(a[0]);
    if (PyDict_CheckExact(data.get())) {
        // A missing key is common: its KeyError is passed on without a throw.
        PyObject* v = PyDict_Type.tp_as_mapping->mp_subscript(data.get(), a[1]);
        return v ? Ref::steal(v) : frame::pass_error(a);
    }
    return frame::call_method(data.get(), n_getitem, {a[1]});
}

// `m[key]` runs the class's mapping subscript slot: this one does the work of
// the module's __getitem__ while type(m).__getitem__ is that function, and
// otherwise what the interpreter's generic slot does.
struct SubscriptFacts {
    PyObject* getitem;  // type.__getitem__ when it is the module's, borrowed
    bool plain_data;    // `self._data` is read from the instance dictionary
};
frame::TypeCache<SubscriptFacts> g_subscript;

PyObject* rankmap_subscript(PyObject* self, PyObject* key) {
    const SubscriptFacts facts = g_subscript.get(Py_TYPE(self), [](PyTypeObject* t) {
        PyObject* f = frame::mro_lookup_raw(t, n_getitem.get());
        if (!f) PyErr_Clear();  // the generic path looks it up again and reports it
        return SubscriptFacts{frame::is_impl(f, RankMap_getitem) ? f : nullptr,
                              data_attr.plain_for(t)};
    });
    PyObject* func = facts.getitem;
    if (!func) return frame::call_special(self, n_getitem.get(), {key});
    // __getitem__ itself, without the call: `self._data[key]` on a plain
    // dict.  The key's hash and equality may run code that drops the function
    // from its class; it is held for its traceback entry.
    Ref hold = Ref::borrow(func);
    if (PyObject* data = facts.plain_data ? data_attr.read(self) : nullptr) {
        if (PyDict_CheckExact(data)) {
            PyObject* v = PyDict_Type.tp_as_mapping->mp_subscript(data, key);
            Py_DECREF(data);
            return v ? v : frame::failed_as(func);
        }
        Py_DECREF(data);
    } else if (PyErr_Occurred()) {
        return frame::failed_as(func);
    }
    return frame::call_function_raw(func, {self, key});
}

// Takes back a key just appended to `order` after the store that followed
// failed: the last element that is the key object itself (code run since the
// append may have moved it).  The pending exception is kept.
void take_back_appended(PyObject* order, PyObject* key) {
    frame::ErrorStash keep;
    if (PyList_CheckExact(order)) {
        for (Py_ssize_t i = PyList_GET_SIZE(order); i-- > 0;) {
            if (PyList_GET_ITEM(order, i) != key) continue;
            if (PyList_SetSlice(order, i, i + 1, nullptr) < 0) PyErr_Clear();
            return;
        }
        return;
    }
    PyObject* r = PyObject_CallMethodOneArg(order, n_remove.get(), key);
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
}

Ref RankMap_setitem(Args a) {
    PyObject* self = a[0];
    PyObject* name = a[1];
    PyObject* value = a[2];
    Ref appended_to;  // the order list a new key went into
    {
        Ref order = order_attr.get(self);
        if (!order_contains(order.get(), name)) {
            // The comparisons ran user code: `self._order` is read again.
            order = order_attr.get(self);
            if (PyList_CheckExact(order.get()))
                frame::check(PyList_Append(order.get(), name));
            else
                frame::call_method(order.get(), n_append, {name});
            appended_to = std::move(order);
        }
    }
    try {
        Ref data = data_attr.get(self);
        if (PyDict_CheckExact(data.get()))
            frame::check(PyDict_SetItem(data.get(), name, value));
        else
            frame::call_method(data.get(), n_setitem, {name, value});
    } catch (const frame::Error&) {
        // A key the dict refuses (unhashable) leaves the order as it was.
        if (appended_to) take_back_appended(appended_to.get(), name);
        throw;
    }
    return frame::none();
}

Ref RankMap_delitem(Args a) {
    PyObject* self = a[0];
    Ref data = data_attr.get(self);
    frame::delitem(data.get(), a[1]);
    Ref order = order_attr.get(self);
    frame::call_method(order.get(), n_remove, {a[1]});
    return frame::none();
}

// `m[key] = value` and `del m[key]` run the class's mapping assignment slot:
// this one runs the body of the module's __setitem__ or __delitem__ in place
// of the call while type(m) keeps that function (the body's own calls count
// against the recursion limit, the slot's does not, as with a built-in
// dict's), and otherwise hands over to the interpreter's generic slot, which
// the class had before.  g_generic keeps the generic slots of every slot
// the module replaces (this one; length and iteration further down).
struct GenericSlots {
    objobjargproc ass_subscript = nullptr;
    lenfunc sq_length = nullptr;
    lenfunc mp_length = nullptr;
    getiterfunc iter = nullptr;
} g_generic;

int rankmap_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    PyObject* func = value ? own_function<RankMap_setitem>(Py_TYPE(self), n_setitem)
                           : own_function<RankMap_delitem>(Py_TYPE(self), n_delitem);
    if (!func) return g_generic.ass_subscript(self, key, value);
    PyObject* slots[] = {self, key, value};
    const Args a{frame::as_function(func), slots};
    return frame::run_in_place_status(func, [&] {
        return value ? RankMap_setitem(a) : RankMap_delitem(a);
    });
}

Ref RankMap_iter(Args a) {
    Ref order = order_attr.get(a[0]);
    return frame::iter(order.get());
}

// The key function of items(): the place of the pair's key in the order.
Ref items_key(Args a) {
    PyObject* self = a.func->closure;
    Ref order = order_attr.get(self);
    PyObject* k = a[0];
    Ref key;
    if (PyTuple_CheckExact(k) && PyTuple_GET_SIZE(k) > 0) {
        key = Ref::borrow(PyTuple_GET_ITEM(k, 0));
    } else {
        Ref zero = frame::own(PyLong_FromLong(0));
        key = frame::getitem(k, zero.get());
    }
    return frame::call_method(order.get(), n_index, {key.get()});
}

const frame::Def kItemsKey = {"<lambda>",
                              {"k"},
                              items_key,
                              nullptr,
                              0,
                              {},
                              "RankMap.items.<locals>.<lambda>",
                              "RankMap.items.lambda"};

// The sorted pairs when _data is an exact dict, _order an exact list holding
// every key of _data exactly once, and all keys are inert: the list the sort
// by order index gives.  An empty Ref when these conditions do not hold.
//
// Every object the collector tracks (the list, its pair tuples, the index of
// places) is allocated before either container is read, and the sizes are
// checked again afterwards: a collection started by one of these allocations
// may run finalizers that change both.  From then on nothing runs that could
// start one (the pairs are filled in place, and the index only gets ints), so
// the containers read are the ones the pairs come from.
Ref items_by_order(PyObject* data, PyObject* order) {
    const Py_ssize_t n = PyList_GET_SIZE(order);
    if (PyDict_GET_SIZE(data) != n) return Ref();
    Ref result = frame::own(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* pair = PyTuple_New(2);
        if (!pair) frame::fail();
        PyList_SET_ITEM(result.get(), i, pair);
    }
    Ref place = frame::own(PyDict_New());
    if (PyList_GET_SIZE(order) != n || PyDict_GET_SIZE(data) != n) return Ref();

    // Whether pair i was still empty; fills it.
    auto put = [&result](Py_ssize_t i, PyObject* k, PyObject* v) {
        PyObject* pair = PyList_GET_ITEM(result.get(), i);
        if (PyTuple_GET_ITEM(pair, 0)) return false;
        PyTuple_SET_ITEM(pair, 0, Py_NewRef(k));
        PyTuple_SET_ITEM(pair, 1, Py_NewRef(v));
        return true;
    };
    // The order as long as it is the insertion order of _data (the keys
    // themselves, in the same places): nothing to look up.
    Py_ssize_t pos = 0, i = 0;
    PyObject *k, *v;
    bool more;
    while ((more = PyDict_Next(data, &pos, &k, &v)) && PyList_GET_ITEM(order, i) == k) {
        if (!frame::inert_key(k)) return Ref();
        put(i++, k, v);
    }
    if (!more) return result;
    // From the first difference on, each key's place comes from an index of
    // the rest of the order; every remaining key of _data must take a place
    // of its own there.  (k, v) is the first pair not yet placed.
    for (Py_ssize_t j = i; j < n; j++) {
        PyObject* key = PyList_GET_ITEM(order, j);
        if (!frame::inert_key(key)) return Ref();
        Ref idx = frame::own(PyLong_FromSsize_t(j));
        PyObject* prev = PyDict_SetDefault(place.get(), key, idx.get());
        if (!prev) frame::fail();
        if (prev != idx.get()) return Ref();  // a repeated key
    }
    do {
        if (!frame::inert_key(k)) return Ref();
        PyObject* idx = PyDict_GetItemWithError(place.get(), k);
        if (!idx) {
            if (PyErr_Occurred()) frame::fail();
            return Ref();  // a key the order lacks
        }
        if (!put(PyLong_AsSsize_t(idx), k, v)) return Ref();
    } while (PyDict_Next(data, &pos, &k, &v));
    return result;
}

Ref RankMap_items(Args a) {
    PyObject* self = a[0];
    Ref sorted = frame::global(n_sorted);
    Ref data = data_attr.get(self);
    if (PyDict_CheckExact(data.get()) && sorted.get() == frame::builtin(n_sorted) &&
        order_is_plain(self)) {
        Ref order = order_attr.get(self);
        if (PyList_CheckExact(order.get()))
            if (Ref r = items_by_order(data.get(), order.get())) return r;
    }
    Ref items = frame::call_method(data.get(), n_items);
    Ref key = frame::make_function(kItemsKey, "RankMap", self);
    Ref kwnames = frame::own(PyTuple_Pack(1, n_key.get()));
    PyObject* args[2] = {items.get(), key.get()};
    return frame::call_args(sorted.get(), args, 1, kwnames.get());
}

Ref RankMap_clear(Args a) {
    PyObject* self = a[0];
    Ref data = frame::own(PyDict_New());
    frame::setattr(self, n_data, data.get());
    Ref order = frame::own(PyList_New(0));
    frame::setattr(self, n_order, order.get());
    return frame::none();
}

Ref RankMap_copy(Args a) {
    PyObject* self = a[0];
    Ref items = frame::call_method(self, n_items);
    // type(self) after items() ran, held while the class is called
    Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    return frame::call(cls.get(), {items.get()});
}

// list.copy() of an exact list, made from owned references taken before the
// new list is allocated: a collection started by that allocation may run a
// finalizer that shortens the list being copied.
Ref list_copy(PyObject* lst) {
    const Py_ssize_t n = PyList_GET_SIZE(lst);
    std::vector<Ref> items;
    items.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) items.push_back(Ref::borrow(PyList_GET_ITEM(lst, i)));
    Ref result = frame::own(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; i++) PyList_SET_ITEM(result.get(), i, items[i].release());
    return result;
}

// copy.copy: a new instance of the class (no __init__ runs) with the same
// attributes, except that _data and _order are copies of their own, so the
// copy and the original are independent mappings holding the same keys and
// values (as copy.copy of a dict or an OrderedDict).  Pickling and
// copy.deepcopy need nothing of their own: the instance __dict__ carries
// the whole state.
Ref RankMap_copy_hook(Args a) {
    static Name n_new("__new__");
    static Name n_dict("__dict__");
    static Name n_copy("copy");
    PyObject* self = a[0];
    Ref cls = frame::getattr(self, n_class);
    Ref inst = frame::call_method(cls.get(), n_new, {cls.get()});
    Ref attrs = frame::getattr(self, n_dict);
    Ref inst_attrs = frame::getattr(inst.get(), n_dict);
    frame::check(PyDict_Update(inst_attrs.get(), attrs.get()));
    for (Name* n : {&n_data, &n_order}) {
        PyObject* v = PyDict_GetItemWithError(attrs.get(), n->get());
        if (!v) {
            if (PyErr_Occurred()) frame::fail();
            continue;
        }
        Ref hold = Ref::borrow(v);
        Ref copied = PyList_CheckExact(hold.get()) ? list_copy(hold.get())
                                                   : frame::call_method(hold.get(), n_copy);
        frame::setitem(inst_attrs.get(), n->get(), copied.get());
    }
    return inst;
}

Ref RankMap_insert(Args a) {
    PyObject* self = a[0];
    PyObject* key = a[1];
    PyObject* value = a[2];
    PyObject* position = a[3];
    {
        Ref order = order_attr.get(self);
        if (order_contains(order.get(), key)) {
            // "..." % key: a tuple key is the argument tuple itself
            Ref msg = frame::format(n_exists_fmt.get(), key);
            frame::raise(PyExc_KeyError, msg.get());
        }
    }
    Ref data = data_attr.get(self);
    frame::setitem(data.get(), key, value);
    try {
        // self._order.insert(position, key), read after the store
        Ref order = order_attr.get(self);
        if (PyList_CheckExact(order.get())) {
            // list.insert: the position first (its __index__ may change the
            // list), then the place worked out on the list as it is then.
            Py_ssize_t index = list_position(position);
            frame::check(PyList_Insert(order.get(), index, key));
        } else {
            frame::call_method(order.get(), n_insert, {position, key});
        }
    } catch (const frame::Error&) {
        // the order refused the key: take it back out of the dict
        frame::ErrorStash keep;
        if (PyObject_DelItem(data.get(), key) < 0) PyErr_Clear();
        throw;
    }
    return frame::none();
}

// Puts a key taken out of an exact order list back at index i (or the end
// when the list has become shorter), keeping the pending exception.
void put_back(PyObject* order, Py_ssize_t i, PyObject* key) {
    frame::ErrorStash keep;
    if (PyList_Insert(order, i, key) < 0) PyErr_Clear();
}

Ref RankMap_move(Args a) {
    PyObject* self = a[0];
    PyObject* key = a[1];
    PyObject* position = a[2];
    // Whether `_order` is a plain instance attribute, asked first: working
    // it out may look into class namespaces (and so run a key's __eq__).
    const bool plain = order_is_plain(self);
    Ref order = order_attr.get(self);
    Py_ssize_t found = -1;
    bool ran_code = true;
    if (PyList_CheckExact(order.get())) {
        ran_code = false;
        found = list_find(order.get(), key, &ran_code);
        if (found < 0) return frame::raise_returned(a, PyExc_KeyError, key);
    } else if (!frame::contains(order.get(), key)) {
        return frame::raise_returned(a, PyExc_KeyError, key);
    }
    // Where the comparisons may have run user code, `self._order` is read
    // again for its methods and the key looked up again: i = index(key).
    // Where they ran none and `_order` is a plain instance attribute, both
    // would give what the first look gave.
    const bool same = plain && !ran_code;
    if (!same) order = order_attr.get(self);
    if (PyList_CheckExact(order.get())) {
        Py_ssize_t i = same ? found : list_index(order.get(), key);
        // list.pop(i) on the list as the comparisons left it
        const Py_ssize_t n = PyList_GET_SIZE(order.get());
        if (n == 0) frame::raise(PyExc_IndexError, "pop from empty list");
        if (i >= n) frame::raise(PyExc_IndexError, "pop index out of range");
        Ref popped = Ref::borrow(PyList_GET_ITEM(order.get(), i));
        frame::check(PyList_SetSlice(order.get(), i, i + 1, nullptr));
        // list.insert converts the position only now, with the key out.
        Py_ssize_t index;
        try {
            index = list_position(position);
        } catch (const frame::Error&) {
            put_back(order.get(), i, popped.get());
            throw;
        }
        if (PyList_Insert(order.get(), index, popped.get()) < 0) {
            put_back(order.get(), i, popped.get());
            frame::fail();
        }
        return frame::none();
    }
    Ref insert = frame::getattr(order.get(), n_insert);
    Ref pop = frame::getattr(order.get(), n_pop);
    Ref index = frame::getattr(order.get(), n_index);
    Ref i = frame::call(index.get(), {key});
    Ref popped = frame::call(pop.get(), {i.get()});
    PyObject* args[2] = {position, popped.get()};
    PyObject* r = PyObject_Vectorcall(insert.get(), args, 2, nullptr);
    if (!r) {
        {  // put the key back where it was
            frame::ErrorStash keep;
            PyObject* back[2] = {i.get(), popped.get()};
            PyObject* r2 = PyObject_Vectorcall(insert.get(), back, 2, nullptr);
            if (r2)
                Py_DECREF(r2);
            else
                PyErr_Clear();
        }
        frame::fail();
    }
    Py_DECREF(r);
    return frame::none();
}

Ref RankMap_keys(Args a) { return order_attr.get(a[0]); }

// self._data when self[key] is self._data[key] and runs no user code for an
// inert key: the type's __getitem__ is this module's, `_data` a plain
// attribute holding an exact dict whose keys are all inert.  Else empty.
Ref inert_data(PyObject* self) {
    if (!own_method<RankMap_getitem>(self, n_getitem) || !data_is_plain(self)) return Ref();
    Ref data = data_attr.get(self);
    if (!PyDict_CheckExact(data.get())) return Ref();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(data.get(), &pos, &k, &v))
        if (!frame::inert_key(k)) return Ref();
    return data;
}

Ref RankMap_values(Args a) {
    PyObject* self = a[0];
    Ref result = frame::own(PyList_New(0));
    Ref it;
    if (own_method<RankMap_iter>(self, n_iter) && order_is_plain(self)) {
        // iter(self) is iter(self._order)
        Ref order = order_attr.get(self);
        if (PyList_CheckExact(order.get())) {
            // Walked by index as its list iterator would: the length is read
            // again before every step.
            Py_ssize_t i = 0;
            if (Ref data = inert_data(self)) {
                // While the keys met are inert, no user code runs (appending
                // to the private result allocates nothing the collector
                // tracks), so every fact above still holds.
                for (; i < PyList_GET_SIZE(order.get()); i++) {
                    PyObject* key = PyList_GET_ITEM(order.get(), i);
                    if (!frame::inert_key(key)) break;
                    Ref value =
                        frame::own(PyDict_Type.tp_as_mapping->mp_subscript(data.get(), key));
                    frame::check(PyList_Append(result.get(), value.get()));
                }
            }
            // From the first other key on, user code may run and change any
            // of them: self[key] for the rest.
            for (; i < PyList_GET_SIZE(order.get()); i++) {
                Ref key = Ref::borrow(PyList_GET_ITEM(order.get(), i));
                Ref value = frame::getitem(self, key.get());
                frame::check(PyList_Append(result.get(), value.get()));
            }
            return result;
        }
        it = frame::iter(order.get());
    } else {
        it = frame::iter(self);
    }
    while (Ref key = frame::next(it.get())) {
        Ref value = frame::getitem(self, key.get());
        frame::check(PyList_Append(result.get(), value.get()));
    }
    return result;
}

Ref RankMap_update(Args a) {
    PyObject* self = a[0];
    PyObject* args = a[1];
    PyObject* kwargs = a[2];
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 1)
        frame::raisef(PyExc_TypeError, frame::Loc::current(),
                      "expected at most 1 arguments, got %d", static_cast<int>(nargs));
    if (nargs == 1) {
        PyObject* seq = PyTuple_GET_ITEM(args, 0);
        // A mapping (anything with keys()) gives its keys in keys() order and
        // each value by subscription, as dict.update() does.  Asking for
        // keys() makes no AttributeError on a list of pairs.
        PyObject* keys_attr;
        if (compat::get_optional_attr(seq, n_keys.get(), &keys_attr) < 0) frame::fail();
        if (keys_attr) {
            Ref keys_method = Ref::steal(keys_attr);
            Ref keys = frame::call(keys_method.get());
            Ref list = frame::own(PySequence_List(keys.get()));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); i++) {
                Ref key = Ref::borrow(PyList_GET_ITEM(list.get(), i));
                Ref value = frame::getitem(seq, key.get());
                store(self, key.get(), value.get());
            }
        } else {
            Ref it = frame::iter(seq);
            Py_ssize_t i = 0;
            while (Ref element = frame::next(it.get())) {
                Py_ssize_t len = frame::check_size(PyObject_Size(element.get()));
                if (len != 2)
                    frame::raisef(PyExc_ValueError, frame::Loc::current(),
                                  "update sequence element #%zd has length %zd; 2 is required", i,
                                  len);
                Ref kv[2];
                frame::unpack(element.get(), 2, kv);
                store(self, kv[0].get(), kv[1].get());
                i++;
            }
        }
    }
    if (PyDict_GET_SIZE(kwargs)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        // The keyword dict is new and private to this call (or to the
        // __init__ that passed its own): no one else can change it while it
        // is walked.
        while (PyDict_Next(kwargs, &pos, &k, &v)) {
            Ref key = Ref::borrow(k), value = Ref::borrow(v);
            store(self, key.get(), value.get());
        }
    }
    return frame::none();
}

Ref RankMap_repr(Args a) {
    PyObject* self = a[0];
    Ref cls = frame::getattr(self, n_class);
    Ref name = frame::getattr(cls.get(), n_name);
    Ref items = frame::call_method(self, n_items);
    Ref list = frame::own(PySequence_List(items.get()));
    Ref args = frame::own(PyTuple_Pack(2, name.get(), list.get()));
    return frame::format(n_repr_fmt.get(), args.get());
}

Ref RankMap_len(Args a) {
    Ref order = order_attr.get(a[0]);
    return frame::own(PyLong_FromSsize_t(frame::check_size(PyObject_Size(order.get()))));
}

// `len(m)` and `iter(m)` run the class's length and iteration slots, which,
// like the assignment slot, run the body of the module's __len__ or
// __iter__ in place of the call while type(m) keeps that function, and
// otherwise hand over to the generic slots the class had before.

// The length as the generic slot takes it from __len__'s result, an int
// that is never negative.
Py_ssize_t length_in_place(PyObject* func, PyObject* self) {
    PyObject* slots[] = {self};
    PyObject* r = frame::run_in_place(func, [&] {
        return RankMap_len(Args{frame::as_function(func), slots});
    });
    if (!r) return -1;
    const Py_ssize_t n = PyLong_AsSsize_t(r);
    Py_DECREF(r);
    return n;
}

Py_ssize_t rankmap_sq_length(PyObject* self) {
    PyObject* func = own_function<RankMap_len>(Py_TYPE(self), n_len);
    return func ? length_in_place(func, self) : g_generic.sq_length(self);
}

Py_ssize_t rankmap_mp_length(PyObject* self) {
    PyObject* func = own_function<RankMap_len>(Py_TYPE(self), n_len);
    return func ? length_in_place(func, self) : g_generic.mp_length(self);
}

PyObject* rankmap_iter(PyObject* self) {
    PyObject* func = own_function<RankMap_iter>(Py_TYPE(self), n_iter);
    if (!func) return g_generic.iter(self);
    PyObject* slots[] = {self};
    return frame::run_in_place(func, [&] {
        return RankMap_iter(Args{frame::as_function(func), slots});
    });
}

Ref RankMap_eq(Args a) {
    PyObject* self = a[0];
    PyObject* other = a[1];
    try {
        Ref d1 = data_attr.get(self);
        Ref d2 = data_attr.get(other);
        Ref r = frame::own(PyObject_RichCompare(d1.get(), d2.get(), Py_EQ));
        if (!frame::truthy(r.get())) return r;
        Ref o1 = order_attr.get(self);
        Ref o2 = order_attr.get(other);
        return frame::own(PyObject_RichCompare(o1.get(), o2.get(), Py_EQ));
    } catch (const frame::Error&) {
        // Only ordinary errors mean "not equal"; KeyboardInterrupt,
        // SystemExit and the like pass through.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return frame::boolean(false);
    }
}

Ref RankMap_fromkeys(Args a) {
    PyObject* cls = a[0];
    PyObject* value = a[2];
    Ref inst = frame::call(cls);
    Ref it = frame::iter(a[1]);
    while (Ref key = frame::next(it.get())) store(inst.get(), key.get(), value);
    return inst;
}

void body(frame::Body& b) {
    b.from_import("collections.abc", {"MutableMapping"});
    Ref insert, move;
    {
        Ref base = frame::global(n_MutableMapping);
        frame::ClassDef c(b, "RankMap", {base.get()}, kRankMapDoc);
        c.def({"__init__", {"self", "*args", "**kwargs"}, RankMap_init});
        c.def({"__getitem__", {"self", "name"}, RankMap_getitem});
        c.def({"__setitem__", {"self", "name", "value"}, RankMap_setitem});
        c.def({"__delitem__", {"self", "name"}, RankMap_delitem});
        c.def({"__iter__", {"self"}, RankMap_iter});
        c.def({"items", {"self"}, RankMap_items});
        c.def({"clear", {"self"}, RankMap_clear});
        c.def({"copy", {"self"}, RankMap_copy});
        insert =
            c.def({"insert", {"self", "key", "value", "position"}, RankMap_insert, kInsertDoc});
        move = c.def({"move", {"self", "key", "position"}, RankMap_move, kMoveDoc});
        c.def({"keys", {"self"}, RankMap_keys});
        c.def({"values", {"self"}, RankMap_values});
        c.def({"update", {"self", "*args", "**kwargs"}, RankMap_update});
        c.def({"__repr__", {"self"}, RankMap_repr});
        c.def({"__len__", {"self"}, RankMap_len});
        c.def({"__eq__", {"self", "other"}, RankMap_eq});
        c.def({"fromkeys",
               {"cls", "keys", "value"},
               RankMap_fromkeys,
               nullptr,
               frame::CLASSMETHOD,
               {Py_None}});
        // Only insert and move carry docstrings.
        c.def({"__copy__", {"self"}, RankMap_copy_hook});
        Ref cls = c.build();
        frame::install_slot(cls.get(), [](PyTypeObject* t) {
            t->tp_as_mapping->mp_subscript = rankmap_subscript;
            g_generic = {t->tp_as_mapping->mp_ass_subscript, t->tp_as_sequence->sq_length,
                         t->tp_as_mapping->mp_length, t->tp_iter};
            t->tp_as_mapping->mp_ass_subscript = rankmap_ass_subscript;
            t->tp_as_sequence->sq_length = rankmap_sq_length;
            t->tp_as_mapping->mp_length = rankmap_mp_length;
            t->tp_iter = rankmap_iter;
        });
    }
    frame::builtin(n_sorted);  // the built-in sorted, held from here on
    Ref test = frame::own(PyDict_New());
    auto doc_of = [](const Ref& f) {
        return reinterpret_cast<frame::Function*>(f.get())->doc;
    };
    frame::check(PyDict_SetItemString(test.get(), "RankMap.insert (line 52)", doc_of(insert)));
    frame::check(PyDict_SetItemString(test.get(), "RankMap.move (line 76)", doc_of(move)));
    b.set_test(test.get());
}

}  // namespace

TAVIK_MODULE(body, nullptr, false)
