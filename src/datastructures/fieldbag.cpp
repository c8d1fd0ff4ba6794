// tavik.datastructures.fieldbag: dictionaries whose keys are also attributes,
// and the nested variant addressed by dotted keys.
#include "frame/abcs.hpp"
#include "frame/frame.hpp"

#include <cstring>

using frame::Args;
using frame::Name;
using frame::Ref;

namespace {

const char kModuleDoc[] =
    "Extends the built-in dict so that its key-values can be accessed as object\n"
    "attributes (obj.key) in addition to the item form obj['key'].";

const char kFieldBagDoc[] =
    "A dict whose content can also be accessed as object attributes.\n"
    "\n"
    "    >>> fb = FieldBag(colour='red')\n"
    "    >>> fb['colour'], fb.colour\n"
    "    ('red', 'red')\n"
    "    >>> fb.size = 3\n"
    "    >>> fb['size']\n"
    "    3\n"
    "\n"
    "Known limitation: keys that are not valid identifiers (containing a dot,\n"
    "comma, brackets, hyphen, quotes, slashes and the like) cannot be reached in\n"
    "attribute form; use the item form obj['key'] for them.";

const char kInitDoc[] =
    "Every object keeps its attributes in a dictionary named __dict__. That\n"
    "dictionary need not be a plain dict, so once the dict initialiser has made\n"
    "this instance behave as a dictionary, the instance itself is assigned to\n"
    "its own __dict__: its items are its attributes.";

Name n_itertools("itertools");
Name n_chain("chain");
Name n_Mapping("Mapping");
Name n_MutableMapping("MutableMapping");
Name n_FieldBag("FieldBag");
Name n_init("__init__");
Name n_repr("__repr__");
Name n_dict("__dict__");
Name n_class("__class__");
Name n_name("__name__");
Name n_getitem("__getitem__");
Name n_setitem("__setitem__");
Name n_delitem("__delitem__");
Name n_contains("__contains__");
Name n_setdefault("setdefault");
Name n_update("update");
Name n_items("items");
Name n_index("index");
Name n_get("get");
Name n_pop("pop");
Name n_KeyError("KeyError");
Name n_missing("__missing__");

// ---------------------------------------------------------------------------
// What the bag classes look like from the inside.  The methods below follow
// their Python-level definitions call for call; where a type's method is
// known to be this module's own (not overridden) and the operation beneath it
// is dict's own slot, the code calls the C++ implementation or the dict slot
// directly instead of going through attribute lookup, super objects and the
// interpreter's slot wrappers.  Results and calls into user code are the same.

PyObject* g_FieldBag = nullptr;        // the classes, as built by the body
PyObject* g_dict_descr = nullptr;      // FieldBag.__dict__, the instance-dict descriptor
PyObject* g_NestedFieldBag = nullptr;
PyObject* g_setdefault = nullptr;      // MutableMapping.setdefault as stored in the class
PyObject* g_setdefault_code = nullptr; // ... and its code object then
PyObject* g_Mapping = nullptr;         // collections.abc.Mapping as imported
PyObject* g_chain = nullptr;           // itertools.chain as imported

Ref NFB_getitem(Args a);
Ref NFB_setitem(Args a);
Ref NFB_contains(Args a);
Ref NFB_update(Args a);
Ref NFB_init(Args a);
Ref FieldBag_init(Args a);

PyObject* dict_descr(Name& name) { return frame::own_attr(&PyDict_Type, name); }

struct BagFacts {
    // super() of FieldBag / NestedFieldBag methods reaches dict's own slot
    bool fb_dict_init = false;
    bool dict_getitem = false, dict_setitem = false, dict_delitem = false, dict_contains = false,
         nfb_dict_init = false;
    // the type's method when it is a function of the package, else nullptr
    PyObject* getitem = nullptr;
    PyObject* setitem = nullptr;
    PyObject* contains = nullptr;
    bool update = false;  // the type's update is NestedFieldBag.update
    // type(self)() runs no user code but for the metaclass's __call__ (which
    // is checked at each call: a change of the metaclass leaves the type's
    // version tag alone)
    bool fast_new = false;
    // obj.__dict__ = obj runs no user code: the generic attribute store and
    // the instance-dict descriptor of the bag classes
    bool plain_dict_store = false;
    // the type has no __missing__: dict's lookup of an absent key only raises
    bool no_missing = false;
    // self.setdefault is the standard setdefault bound to self unless the
    // instance dictionary has the name: the generic attribute lookup and, in
    // the method order, the function itself (a non-data descriptor)
    bool setdefault_attr = false;
};

frame::TypeCache<BagFacts> g_facts;

// Whether a built-in class with an attribute dictionary of its own is among
// the bases of `t` (itself included, object left out), as the instance-dict
// descriptor asks before it stores: it then hands the store to that class.
bool builtin_base_with_dict(PyTypeObject* t) {
    for (; t->tp_base; t = t->tp_base)
        if (t->tp_dictoffset != 0 && !PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) return true;
    return false;
}

// The facts as a copy: the borrowed functions in it are valid until the next
// call into Python, after which the facts are fetched again.
inline BagFacts facts(PyTypeObject* type) {
    return g_facts.get(type, [](PyTypeObject* t) {
        BagFacts f;
        auto mine = [&](Name& n, frame::Impl impl) -> PyObject* {
            PyObject* v = frame::mro_lookup(t, n.get());
            return frame::is_impl(v, impl) ? v : nullptr;
        };
        // Any function of the package taking exactly `nparams` positional
        // parameters: the interpreter's slot wrapper would call it with just
        // those, so calling it directly is the same call.
        auto package_function = [&](Name& n, int nparams) -> PyObject* {
            PyObject* v = frame::mro_lookup(t, n.get());
            if (!v || Py_TYPE(v) != frame::function_type()) return nullptr;
            auto* fn = reinterpret_cast<frame::Function*>(v);
            return fn->nparams == nparams && !fn->has_varargs && !fn->has_varkw && !fn->defaults
                       ? v
                       : nullptr;
        };
        auto after_is_dict = [&](PyObject* cls, Name& n) {
            PyObject* v = cls ? frame::mro_lookup(t, n.get(), cls) : nullptr;
            return v && v == dict_descr(n);
        };
        f.fb_dict_init = after_is_dict(g_FieldBag, n_init);
        f.dict_getitem = after_is_dict(g_NestedFieldBag, n_getitem);
        f.dict_setitem = after_is_dict(g_NestedFieldBag, n_setitem);
        f.dict_delitem = after_is_dict(g_NestedFieldBag, n_delitem);
        f.dict_contains = after_is_dict(g_NestedFieldBag, n_contains);
        f.getitem = package_function(n_getitem, 2);
        f.setitem = package_function(n_setitem, 3);
        f.contains = package_function(n_contains, 2);
        f.update = mine(n_update, NFB_update) != nullptr;
        PyObject* nfb_init_next =
            g_NestedFieldBag ? frame::mro_lookup(t, n_init.get(), g_NestedFieldBag) : nullptr;
        f.fast_new = f.update && f.fb_dict_init && mine(n_init, NFB_init) &&
                     frame::is_impl(nfb_init_next, FieldBag_init) &&
                     t->tp_new == PyDict_Type.tp_new && t->tp_getattro == PyObject_GenericGetAttr;
        f.plain_dict_store = t->tp_setattro == PyObject_GenericSetAttr && g_dict_descr &&
                             frame::mro_lookup(t, n_dict.get()) == g_dict_descr &&
                             !builtin_base_with_dict(t);
        f.no_missing = !frame::mro_lookup(t, n_missing.get());
        f.setdefault_attr = g_setdefault && t->tp_getattro == PyObject_GenericGetAttr &&
                            frame::mro_lookup(t, n_setdefault.get()) == g_setdefault;
        return f;
    });
}

inline BagFacts facts_of(const Args& a) { return facts(Py_TYPE(a[0])); }

// self.__dict__ = self: the items become the attributes.  Where the store is
// the generic one through the bag classes' own instance-dict descriptor
// (`plain`, BagFacts::plain_dict_store read after the last user code), it is
// what that descriptor does with a dict, done at once.
void link_attributes(PyObject* self, bool plain) {
    if (plain)
        frame::check(PyObject_GenericSetDict(self, self, nullptr));
    else
        frame::setattr(self, n_dict, self);
}

// super().__getitem__(key) etc. inside NestedFieldBag methods.
PyObject* super_getitem_raw(const Args& a, PyObject* key) {
    if (facts_of(a).dict_getitem) return PyDict_Type.tp_as_mapping->mp_subscript(a[0], key);
    try {
        Ref m = frame::super_attr(a, n_getitem);
        return frame::call(m.get(), {key}).release();
    } catch (const frame::Error&) {
        return nullptr;
    }
}

Ref super_getitem(const Args& a, PyObject* key) { return frame::own(super_getitem_raw(a, key)); }

void super_setitem(const Args& a, PyObject* key, PyObject* value) {
    if (facts_of(a).dict_setitem) {
        frame::check(PyDict_Type.tp_as_mapping->mp_ass_subscript(a[0], key, value));
        return;
    }
    Ref m = frame::super_attr(a, n_setitem);
    frame::call(m.get(), {key, value});
}

void super_delitem(const Args& a, PyObject* key) {
    if (facts_of(a).dict_delitem) {
        frame::check(PyDict_Type.tp_as_mapping->mp_ass_subscript(a[0], key, nullptr));
        return;
    }
    Ref m = frame::super_attr(a, n_delitem);
    frame::call(m.get(), {key});
}

// -1 with an exception set, else 0/1.
int super_contains(const Args& a, PyObject* key) {
    if (facts_of(a).dict_contains) return PyDict_Type.tp_as_sequence->sq_contains(a[0], key);
    try {
        Ref m = frame::super_attr(a, n_contains);
        return frame::truthy(frame::call(m.get(), {key}).get()) ? 1 : 0;
    } catch (const frame::Error&) {
        return -1;
    }
}

// The splits of recent dotted keys.  A program reads and writes the same few
// paths over and over ('db.host', then 'host' inside the level), and a split
// made anew costs two new strings, their hashes and their release on every
// access; a remembered split hands out the same head and rest again, their
// hashes cached.  Only exact str keys of modest length are kept: their text
// cannot change and comparing it runs no code.  A slot holds its key, so the
// key's identity is the fast test; an equal key made elsewhere matches by
// hash and text.  A slot is replaced when another key falls on it; what the
// slots hold lives as long as the process (at most kSlots short keys, with
// their heads and rests).  A key without a "." never gets here: telling that
// is cheaper than any look-up.
struct SplitMemo {
    static constexpr std::size_t kSlots = 256;
    static constexpr Py_ssize_t kMaxLength = 96;
    struct Slot {
        PyObject* key = nullptr;
        PyObject* head = nullptr;
        PyObject* rest = nullptr;
        Py_hash_t key_hash = 0;
    };
    Slot slots[kSlots];
};
SplitMemo g_splits;

// A dotted key: a str holding ".", split once at the first ".".
bool split_dotted(PyObject* key, Ref& head, Ref& rest) {
    if (!PyUnicode_Check(key)) return false;
    const Py_ssize_t dot = frame::find_ascii(key, '.');
    if (dot == -2) frame::fail();
    if (dot < 0) return false;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(key);
    SplitMemo::Slot* slot = nullptr;
    Py_hash_t hash = 0;
    if (PyUnicode_CheckExact(key) && len <= SplitMemo::kMaxLength) {
        hash = PyObject_Hash(key);  // an exact, ready str's hash runs no code and cannot fail
        slot = &g_splits.slots[static_cast<std::size_t>(hash) & (SplitMemo::kSlots - 1)];
        if (slot->key && (slot->key == key ||
                          (slot->key_hash == hash && frame::str_eq(slot->key, key, hash) == 1))) {
            head = Ref::borrow(slot->head);
            rest = Ref::borrow(slot->rest);
            return true;
        }
    }
    head = frame::own(PyUnicode_Substring(key, 0, dot));
    rest = frame::own(PyUnicode_Substring(key, dot + 1, len));
    if (slot) {
        // Read only now: making the strings may have run a collection, and
        // with it code that split a key of its own into this slot.
        const SplitMemo::Slot old = *slot;
        *slot = {Py_NewRef(key), Py_NewRef(head.get()), Py_NewRef(rest.get()), hash};
        // (strings: their release runs no code)
        Py_XDECREF(old.key);
        Py_XDECREF(old.head);
        Py_XDECREF(old.rest);
    }
    return true;
}

frame::ModuleAttr itertools_chain(n_chain);

// NestedFieldBag.__init__ ends with self.update(), which with nothing to
// merge only reads the module-level itertools.chain: true while that is
// still the one the module imported.
bool standard_chain() {
    Ref itertools = frame::global(n_itertools);
    Ref chain = itertools_chain.get(itertools.get());
    return chain.get() == g_chain;
}

// The same, told without running any code: the module-level `itertools` is
// a plain module whose namespace holds the chain the module imported.  False
// where reading it could run code or fail (a replaced `itertools`); the
// caller then leaves the reading to the class call, in its place.
bool standard_chain_quiet() {
    // The answer true is kept while neither namespace changed since.
    static struct {
        PyObject* globals = nullptr;  // compared, and with it the module's namespace
        PyObject* itertools = nullptr;
        std::uint64_t globals_stamp = 0, itertools_stamp = 0;
    } seen;
    PyObject* globals = frame::module_globals();
    if (globals && globals == seen.globals &&
        compat::dict_stamp(globals, true) == seen.globals_stamp &&
        compat::dict_stamp(seen.itertools, true) == seen.itertools_stamp)
        return true;
    seen.globals = nullptr;
    PyObject* it = globals ? PyDict_GetItemWithError(globals, n_itertools.get()) : nullptr;
    if (!it || !PyModule_CheckExact(it)) {
        if (PyErr_Occurred()) frame::fail();
        return false;
    }
    PyObject* namespace_ = PyModule_GetDict(it);
    PyObject* chain = PyDict_GetItemWithError(namespace_, n_chain.get());
    if (!chain && PyErr_Occurred()) frame::fail();
    if (!chain || chain != g_chain) return false;
    // Stamped after the look-ups, which may have run code (the equality of
    // a key of another type).
    if (compat::watch_dict(globals) && compat::watch_dict(namespace_)) {
        seen.globals = globals;
        seen.itertools = namespace_;
        seen.globals_stamp = compat::dict_stamp(globals, true);
        seen.itertools_stamp = compat::dict_stamp(namespace_, true);
    }
    return true;
}

// type(self)(): a new empty level.  Skips the interpreter's class call when
// every step of it is this module's own and dict's.
Ref new_level(PyObject* cls) {
    Ref keep = Ref::borrow(cls);
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls);
    // (itertools.chain is read after the allocation below: the class call
    // that this replaces would read it there, in self.update().)
    if (!(facts(t).fast_new && Py_TYPE(t)->tp_call == PyType_Type.tp_call))
        return frame::call(cls);
    static PyObject* empty = PyTuple_New(0);
    if (!empty) frame::fail();
    // type.__call__: __new__ (dict's), then the __init__ of the new object's
    // class, which the allocation may have changed by running a finalizer.
    Ref obj = frame::own(t->tp_new(t, empty, nullptr));
    PyTypeObject* ot = Py_TYPE(obj.get());
    const BagFacts of = facts(ot);
    if (!of.fast_new) {
        if (ot->tp_init) frame::check(ot->tp_init(obj.get(), empty, nullptr));
        return obj;
    }
    // NestedFieldBag.__init__: FieldBag.__init__ links the attributes, then
    // self.update(), which with nothing to merge is unobservable while
    // itertools.chain is the module's own.  The allocation or a __setattr__
    // may have run user code since the facts were read: they are read again.
    const bool plain_store = of.plain_dict_store;
    link_attributes(obj.get(), plain_store);
    if ((!plain_store && !facts(Py_TYPE(obj.get())).fast_new) || !standard_chain()) {
        Ref update = frame::getattr(obj.get(), n_update);
        frame::call(update.get());
    }
    return obj;
}

// The class's item assignment is NestedFieldBag's, reaching dict's.
inline bool own_store_is_dicts(const BagFacts& f) {
    return frame::is_impl(f.setitem, NFB_setitem) && f.dict_setitem;
}
// The hook through which another module vouches for its classes' stores,
// when one is installed.
inline frame::StoreHooks* vouching() {
    frame::StoreHooks* hooks = frame::store_hooks();
    return hooks && hooks->plain_store ? hooks : nullptr;
}
// Where self[key] = value, through the class's item assignment, is dict's
// own store and runs nothing else, what it stores: `value` for
// NestedFieldBag's __setitem__ reaching dict's with a str key without a dot
// (`undotted`: known to hold none), or what an item assignment that its own
// module vouches for stores (frame::StoreHooks: Configuration's, with the
// value as its conversion leaves it, held by `made`).  nullptr otherwise.
inline PyObject* plain_store(PyObject* self, const BagFacts& f, PyObject* key, PyObject* value,
                             bool undotted, Ref& made) {
    if (!PyUnicode_CheckExact(key)) return nullptr;
    if (!own_store_is_dicts(f)) {
        frame::StoreHooks* hooks = vouching();
        if (hooks) made = Ref::steal(hooks->plain_store(self, key, value));
        return made.get();
    }
    if (undotted) return value;
    const Py_ssize_t dot = frame::find_ascii(key, '.');
    if (dot == -2) PyErr_Clear();  // the item assignment meets it again
    return dot == -1 ? value : nullptr;
}

// self[key] = value.  Where that is dict's own store and nothing else
// (plain_store), it is done here at once; should it fail (memory), the item
// assignment is run after all, so that the error comes out of it with its
// traceback entry.
void store(PyObject* self, PyObject* key, PyObject* value) {
    const BagFacts f = facts(Py_TYPE(self));
    Ref made;
    if (PyObject* stored = plain_store(self, f, key, value, false, made)) {
        if (PyDict_Type.tp_as_mapping->mp_ass_subscript(self, key, stored) == 0) return;
        PyErr_Clear();
    }
    if (PyObject* fn = f.setitem)
        frame::call_function(fn, {self, key, value});
    else
        frame::setitem(self, key, value);
}

// self.setdefault as the generic attribute lookup reads it; nullptr for the
// standard setdefault bound to self, told without making the bound method:
// the class's function, which an entry of that name in the instance
// dictionary (the bag itself, once linked) would hide.
Ref read_setdefault(PyObject* self) {
    if (facts(Py_TYPE(self)).setdefault_attr) {
        Ref dict = frame::own(PyObject_GenericGetDict(self, nullptr));
        if (PyObject* v = PyDict_GetItemWithError(dict.get(), n_setdefault.get()))
            return Ref::borrow(v);
        if (PyErr_Occurred()) frame::fail();
        // (Should the look-up have run code that changed the class, the
        // generic lookup would still bind the function it found before.)
        return Ref();
    }
    return frame::getattr(self, n_setdefault);
}

// True when `meth` is the standard setdefault bound to `self` (nullptr: see
// read_setdefault), running the code it had when the class was built.
bool standard_setdefault(PyObject* self, PyObject* meth) {
    return (!meth || (PyMethod_Check(meth) && PyMethod_GET_FUNCTION(meth) == g_setdefault &&
                      PyMethod_GET_SELF(meth) == self)) &&
           g_setdefault_code &&
           reinterpret_cast<PyFunctionObject*>(g_setdefault)->func_code == g_setdefault_code;
}

// Whether `except KeyError:` of the standard setdefault catches the
// exception its lookup raised: the name is read as that function reads it at
// that moment, from its module's namespace, else from its builtins.
// The object `KeyError` names for the standard setdefault, borrowed (kept
// alive by the namespace it was found in until the next call into Python),
// or nullptr without an exception when it names nothing.
PyObject* setdefault_keyerror() {
    auto* fn = reinterpret_cast<PyFunctionObject*>(g_setdefault);
    PyObject* k = PyDict_GetItemWithError(fn->func_globals, n_KeyError.get());
    if (!k && PyErr_Occurred()) frame::fail();
    if (!k && fn->func_builtins && PyDict_Check(fn->func_builtins)) {
        k = PyDict_GetItemWithError(fn->func_builtins, n_KeyError.get());
        if (!k && PyErr_Occurred()) frame::fail();
    }
    return k;
}

bool setdefault_catches(const frame::Caught& caught) {
    PyObject* k = setdefault_keyerror();
    if (!k)
        frame::raisef(PyExc_NameError, frame::Loc::current(), "name '%U' is not defined",
                      n_KeyError.get());
    if (k == PyExc_KeyError) return caught.matches(PyExc_KeyError);
    Ref held = Ref::borrow(k);
    if (!PyTuple_Check(k) && !PyExceptionClass_Check(k))
        frame::raise(PyExc_TypeError,
                     "catching classes that do not inherit from BaseException is not allowed");
    return caught.matches(k);
}

// meth(key, default), where meth is self.setdefault as looked up before the
// new level was made.
Ref call_setdefault(PyObject* self, PyObject* meth, PyObject* key, PyObject* dflt) {
    if (!standard_setdefault(self, meth)) {
        if (meth) return frame::call(meth, {key, dflt});
        Ref bound = frame::own(PyMethod_New(g_setdefault, self));
        return frame::call(bound.get(), {key, dflt});
    }
    // The standard setdefault: try: return self[key]
    //                          except KeyError: self[key] = default; return default
    PyObject* found;
    if (PyObject* fn = facts(Py_TYPE(self)).getitem) {
        found = frame::call_function_raw(fn, {self, key});
    } else {
        found = PyObject_GetItem(self, key);
    }
    if (found) return Ref::steal(found);
    frame::Caught missing;
    if (!setdefault_catches(missing)) missing.reraise();
    // The lookup ran user code: the store finds the type's __setitem__ anew.
    store(self, key, dflt);
    return Ref::borrow(dflt);
}

// Whether self.setdefault(key, type(self)()) runs no user code at all: the
// class call makes the level with nothing but the package's and dict's code,
// setdefault is the standard one, its lookup self[key] is a plain dict lookup
// (the package's __getitem__ reaching dict's, no __missing__, a str key
// without a dot); and, when `level` is given (the level made, about to be
// stored), its store self[key] = level is a plain dict store and its `except
// KeyError` catches the KeyError itself.  Without `level`, only the lookup
// is asked about: one that finds the key raises nothing and stores nothing.
// `undotted`: the key is known to hold no dot.
bool quiet_setdefault(PyObject* self, PyObject* meth, PyObject* key, bool undotted,
                      PyObject* level) {
    if (!PyUnicode_CheckExact(key) || !standard_setdefault(self, meth)) return false;
    PyTypeObject* t = Py_TYPE(self);
    const BagFacts f = facts(t);
    if (!(f.fast_new && f.plain_dict_store && f.dict_getitem && f.no_missing &&
          frame::is_impl(f.getitem, NFB_getitem) && Py_TYPE(t)->tp_call == PyType_Type.tp_call))
        return false;
    // A class whose stores are never plain takes the ordinary way throughout.
    if (!own_store_is_dicts(f) && !vouching()) return false;
    if (!undotted) {
        const Py_ssize_t dot = frame::find_ascii(key, '.');
        if (dot == -2) frame::fail();
        if (dot != -1) return false;
    }
    Ref made;
    return standard_chain_quiet() &&
           (!level || (setdefault_keyerror() == PyExc_KeyError &&
                       plain_store(self, f, key, level, true, made) == level));
}

// self.setdefault(key, type(self)()), `meth` being self.setdefault as read
// before.  Where that runs no user code, a level already there is returned
// without making the new one (which would be thrown away unseen), and a new
// one is stored without the KeyError that the lookup would raise and catch.
Ref setdefault_level(PyObject* self, PyObject* meth, PyObject* key, bool undotted = false) {
    if (quiet_setdefault(self, meth, key, undotted, nullptr)) {
        if (PyObject* found = PyDict_GetItemWithError(self, key)) return Ref::borrow(found);
        if (PyErr_Occurred()) frame::fail();
    }
    Ref fresh = new_level(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    // Making it may have run user code (a collection's finalizer): asked again.
    if (quiet_setdefault(self, meth, key, undotted, fresh.get())) {
        if (PyObject* found = PyDict_GetItemWithError(self, key)) return Ref::borrow(found);
        if (PyErr_Occurred()) frame::fail();
        frame::check(PyDict_Type.tp_as_mapping->mp_ass_subscript(self, key, fresh.get()));
        return fresh;
    }
    return call_setdefault(self, meth, key, fresh.get());
}

// level.update(value)
void call_update(PyObject* level, PyObject* value) {
    Ref meth = frame::getattr(level, n_update);
    if (PyMethod_Check(meth.get()) && PyMethod_GET_SELF(meth.get()) == level &&
        frame::is_impl(PyMethod_GET_FUNCTION(meth.get()), NFB_update)) {
        Ref args = frame::own(PyTuple_Pack(1, value));
        Ref kwargs = frame::own(PyDict_New());
        frame::call_function(PyMethod_GET_FUNCTION(meth.get()),
                             {level, args.get(), kwargs.get()});
        return;
    }
    frame::call(meth.get(), {value});
}

// isinstance(value, mapping), with the answers for Mapping kept.
frame::AbcAnswers g_mapping_answers;

inline bool is_mapping(PyObject* value, PyObject* mapping) {
    return g_mapping_answers.isinstance(value, mapping);
}

// ---------------------------------------------------------------------------
// FieldBag

Ref FieldBag_init(Args a) {
    PyObject* self = a[0];
    if (facts_of(a).fb_dict_init) {
        frame::check(PyDict_Type.tp_init(self, a[1], a[2]));
    } else {
        Ref init = frame::super_attr(a, n_init);
        frame::call_tuple(init.get(), a[1], a[2]);
    }
    link_attributes(self, facts(Py_TYPE(self)).plain_dict_store);
    return frame::none();
}

Ref FieldBag_repr(Args a) {
    PyObject* self = a[0];
    Ref cls = frame::getattr(self, n_class);
    Ref name = frame::getattr(cls.get(), n_name);
    Ref fieldbag = frame::global(n_FieldBag);
    Ref sup = frame::call(reinterpret_cast<PyObject*>(&PySuper_Type), {fieldbag.get(), self});
    Ref r = frame::call_method(sup.get(), n_repr);
    static Name fmt("%s(%s)");
    Ref args = frame::own(PyTuple_Pack(2, name.get(), r.get()));
    return frame::format(fmt.get(), args.get());
}

// Pickling and copying.  The default reduction of a dict subclass restores the
// items through the subclass's own item assignment (which would split dotted
// keys again and convert values again) and its attribute dictionary as a
// separate dict (which would unlink the items from the attributes).  A bag is
// therefore rebuilt from a bare instance of its class (no __init__ runs, as
// for any unpickled Python object) and a plain dict of its items, which
// __setstate__ stores with dict's own update before linking the instance to
// itself again.  copy.copy and copy.deepcopy go the same way.

Ref FieldBag_reduce_ex(Args a) { return frame::reduce_to_state(a[0]); }

Ref FieldBag_getstate(Args a) { return frame::own(PyDict_Copy(a[0])); }

Ref FieldBag_setstate(Args a) {
    PyObject* self = a[0];
    frame::check(PyDict_Update(self, a[1]));
    link_attributes(self, facts(Py_TYPE(self)).plain_dict_store);
    return frame::none();
}

const char kReduceExDoc[] =
    "Pickling support: a bare instance of the class, then __setstate__ with\n"
    "the value of __getstate__.";
const char kGetstateDoc[] = "A plain dict of the items.";
const char kSetstateDoc[] =
    "Stores the items of `state` with dict's own update (no item assignment of\n"
    "a subclass runs) and links the instance to its attributes again.";

// ---------------------------------------------------------------------------
// NestedFieldBag

Ref NFB_init(Args a) {
    PyObject* self = a[0];
    if (Ref next = Ref::borrow(frame::super_lookup_raw(a, n_init.get()));
        frame::is_impl(next.get(), FieldBag_init)) {
        static PyObject* empty = PyTuple_New(0);
        if (!empty) frame::fail();
        Ref kwargs = frame::own(PyDict_New());
        frame::call_function(next.get(), {self, empty, kwargs.get()});
    } else {
        Ref init = frame::super_attr(a, n_init);
        frame::call(init.get());
    }
    Ref update = frame::getattr(self, n_update);
    frame::call_own_args(update.get(), self, NFB_update, a[1], a[2]);
    return frame::none();
}

Ref NFB_getitem(Args a) {
    PyObject* key = a[1];
    Ref head, rest;
    if (!split_dotted(key, head, rest)) {
        PyObject* r = super_getitem_raw(a, key);
        return r ? Ref::steal(r) : frame::pass_error(a);
    }
    PyObject* v = super_getitem_raw(a, head.get());
    if (!v) return frame::pass_error(a);
    Ref value = Ref::steal(v);
    PyObject* r;
    if (PyObject* fn = facts(Py_TYPE(v)).getitem) {
        r = frame::call_function_raw(fn, {v, rest.get()});
    } else {
        r = PyObject_GetItem(v, rest.get());
    }
    return r ? Ref::steal(r) : frame::pass_error(a);
}

Ref NFB_setitem(Args a) {
    PyObject* self = a[0];
    PyObject* key = a[1];
    PyObject* value = a[2];
    Ref head, rest;
    if (!split_dotted(key, head, rest)) {
        super_setitem(a, key, value);
        return frame::none();
    }
    Ref level;
    {
        Ref meth = read_setdefault(self);
        level = setdefault_level(self, meth.get(), head.get(), true);
    }
    // type(self) as it is now: setdefault may have changed the class.
    Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    if (!frame::isinstance(level.get(), cls.get())) {
        static Name fmt("target key \"%s\" is a value, cannot update value against another %s");
        cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
        Ref tname = frame::getattr(cls.get(), n_name);
        Ref args = frame::own(PyTuple_Pack(2, head.get(), tname.get()));
        Ref msg = frame::format(fmt.get(), args.get());
        frame::raise(PyExc_KeyError, msg.get());
    }
    store(level.get(), rest.get(), value);
    return frame::none();
}

Ref NFB_contains(Args a) {
    PyObject* key = a[1];
    Ref head, rest;
    if (!split_dotted(key, head, rest)) {
        int r = super_contains(a, key);
        return r < 0 ? frame::pass_error(a) : frame::boolean(r);
    }
    int has = super_contains(a, head.get());
    if (has <= 0) return has < 0 ? frame::pass_error(a) : frame::boolean(false);
    Ref value = super_getitem(a, head.get());
    if (PyObject* fn = facts(Py_TYPE(value.get())).contains) {
        PyObject* r = frame::call_function_raw(fn, {value.get(), rest.get()});
        return r ? Ref::steal(r) : frame::pass_error(a);
    }
    return frame::boolean(frame::contains(value.get(), rest.get()));
}

Ref NFB_delitem(Args a) {
    PyObject* key = a[1];
    Ref head, rest;
    if (!split_dotted(key, head, rest)) {
        super_delitem(a, key);
        return frame::none();
    }
    Ref value = super_getitem(a, head.get());
    frame::delitem(value.get(), rest.get());
    return frame::none();
}

// One (key, value) pair of update.  Everything it uses of the class is read
// anew for each pair: the previous pairs ran user code.
void merge_pair(PyObject* self, PyObject* mapping, PyObject* key, PyObject* value) {
    if (is_mapping(value, mapping)) {
        Ref meth = read_setdefault(self);
        Ref level = setdefault_level(self, meth.get(), key);
        call_update(level.get(), value);
    } else {
        store(self, key, value);
    }
}

Ref NFB_update(Args a) {
    PyObject* self = a[0];
    PyObject* args = a[1];
    PyObject* kwargs = a[2];
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > 1)
        frame::raisef(PyExc_TypeError, frame::Loc::current(),
                      "expected at most 1 arguments, got %d", static_cast<int>(nargs));
    Ref source;
    if (nargs == 1) {
        PyObject* other = PyTuple_GET_ITEM(args, 0);
        Ref mapping = frame::global(n_Mapping);
        if (is_mapping(other, mapping.get()))
            source = frame::call_method(other, n_items);
        else
            source = Ref::borrow(other);
    } else {
        source = frame::own(PyTuple_New(0));
    }
    Ref itertools = frame::global(n_itertools);
    Ref chain = itertools_chain.get(itertools.get());
    Ref kwitems = frame::call_method(kwargs, n_items);
    // itertools.chain itself runs no user code: iterate the two parts in turn.
    Ref parts[2];
    int nparts;
    if (chain.get() == g_chain) {
        parts[0] = frame::iter(source.get());
        nparts = 2;
    } else {
        Ref iterable = frame::call(chain.get(), {source.get(), kwitems.get()});
        parts[0] = frame::iter(iterable.get());
        nparts = 1;
    }
    for (int p = 0; p < nparts; p++) {
        if (p == 1) parts[1] = frame::iter(kwitems.get());
        PyObject* it = parts[p].get();
        while (Ref item = frame::next(it)) {
            Py_ssize_t len = frame::check_size(PyObject_Size(item.get()));
            if (len != 2) {
                Ref pos = frame::call_method(source.get(), n_index, {item.get()});
                static Name fmt(
                    "cannot convert dictionary update sequence element #%s to a sequence");
                Ref msg = frame::format(fmt.get(), frame::own(PyTuple_Pack(1, pos.get())).get());
                frame::raise(PyExc_TypeError, msg.get());
            }
            Ref kv[2];
            frame::unpack(item.get(), 2, kv);
            item.reset();
            Ref mapping = frame::global(n_Mapping);
            merge_pair(self, mapping.get(), kv[0].get(), kv[1].get());
        }
    }
    return frame::none();
}

// ---------------------------------------------------------------------------
// `nfb[key]`, `nfb[key] = value`, `del nfb[key]` and `key in nfb` run the
// class's mapping and sequence slots.  The interpreter's generic slots look
// the special method up and call it through a vectorcall; these run the
// function's body in place of the call, as long as the method found on the
// type is still this module's (reassigning it on the class makes the
// interpreter install its generic slot again; a change further up is caught
// by the look-up, which is keyed on the type's version tag), and otherwise
// hand over to the generic slot that the class had before, which does what
// the interpreter does.  The body's own calls count against the recursion
// limit, the slot's does not, as with a built-in dict's subscript.
struct GenericSlots {
    binaryfunc subscript = nullptr;
    objobjargproc ass_subscript = nullptr;
    objobjproc contains = nullptr;
} g_generic;

frame::OwnMethod own_getitem(n_getitem, NFB_getitem);
frame::OwnMethod own_setitem(n_setitem, NFB_setitem);
frame::OwnMethod own_delitem(n_delitem, NFB_delitem);
frame::OwnMethod own_contains(n_contains, NFB_contains);

PyObject* nfb_subscript(PyObject* self, PyObject* key) {
    PyObject* func = own_getitem.find(Py_TYPE(self));
    if (!func) return g_generic.subscript(self, key);
    PyObject* slots[] = {self, key};
    return frame::run_in_place(func, [&] {
        return NFB_getitem(Args{frame::as_function(func), slots});
    });
}

int nfb_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    PyObject* func = (value ? own_setitem : own_delitem).find(Py_TYPE(self));
    if (!func) return g_generic.ass_subscript(self, key, value);
    PyObject* slots[] = {self, key, value};
    const Args a{frame::as_function(func), slots};
    return frame::run_in_place_status(func,
                                      [&] { return value ? NFB_setitem(a) : NFB_delitem(a); });
}

int nfb_contains(PyObject* self, PyObject* key) {
    PyObject* func = own_contains.find(Py_TYPE(self));
    if (!func) return g_generic.contains(self, key);
    PyObject* slots[] = {self, key};
    return frame::run_in_place_truth(func, [&] {
        return NFB_contains(Args{frame::as_function(func), slots});
    });
}

void body(frame::Body& b) {
    b.import("itertools");
    b.from_import("collections.abc", {"Mapping", "MutableMapping"});
    g_Mapping = frame::global(n_Mapping).release();
    g_mapping_answers.init(g_Mapping);
    {
        Ref itertools = frame::global(n_itertools);
        g_chain = frame::getattr(itertools.get(), n_chain).release();
    }

    {
        frame::ClassDef c(b, "FieldBag", {reinterpret_cast<PyObject*>(&PyDict_Type)},
                          kFieldBagDoc);
        c.def({"__init__", {"self", "*args", "**kwargs"}, FieldBag_init, kInitDoc, frame::SUPER});
        c.def({"__repr__", {"self"}, FieldBag_repr});
        c.def({"__reduce_ex__", {"self", "protocol"}, FieldBag_reduce_ex, kReduceExDoc});
        c.def({"__getstate__", {"self"}, FieldBag_getstate, kGetstateDoc});
        c.def({"__setstate__", {"self", "state"}, FieldBag_setstate, kSetstateDoc});
        g_FieldBag = c.build().release();
        PyObject* d = frame::own_attr(reinterpret_cast<PyTypeObject*>(g_FieldBag), n_dict);
        g_dict_descr = d && Py_TYPE(d) == &PyGetSetDescr_Type ? Py_NewRef(d) : nullptr;
    }
    {
        Ref fieldbag = frame::global(n_FieldBag);
        Ref mm = frame::global(n_MutableMapping);
        frame::ClassDef c(b, "NestedFieldBag", {fieldbag.get(), mm.get()});
        c.def({"__init__", {"self", "*args", "**kwargs"}, NFB_init, nullptr, frame::SUPER});
        c.def({"__getitem__", {"self", "key"}, NFB_getitem, nullptr, frame::SUPER});
        c.def({"__setitem__", {"self", "key", "value"}, NFB_setitem, nullptr, frame::SUPER});
        c.def({"__contains__", {"self", "key"}, NFB_contains, nullptr, frame::SUPER});
        c.def({"__delitem__", {"self", "key"}, NFB_delitem, nullptr, frame::SUPER});
        for (Name* n : {&n_get, &n_pop, &n_setdefault}) {
            Ref base = frame::global(n_MutableMapping);
            Ref fn = frame::getattr(base.get(), *n);
            c.set(n->c_str(), fn.get());
            if (n == &n_setdefault) {
                g_setdefault = fn.new_ref();
                if (PyFunction_Check(fn.get()))
                    g_setdefault_code = Py_NewRef(PyFunction_GET_CODE(fn.get()));
            }
        }
        c.def({"update", {"self", "*args", "**kwargs"}, NFB_update});
        g_NestedFieldBag = c.build().release();
        frame::install_slot(g_NestedFieldBag, [](PyTypeObject* t) {
            g_generic = {t->tp_as_mapping->mp_subscript, t->tp_as_mapping->mp_ass_subscript,
                         t->tp_as_sequence->sq_contains};
            t->tp_as_mapping->mp_subscript = nfb_subscript;
            t->tp_as_mapping->mp_ass_subscript = nfb_ass_subscript;
            t->tp_as_sequence->sq_contains = nfb_contains;
        });
        if (frame::BagSlots* slots = frame::bag_slots()) *slots = {nfb_subscript, nfb_contains};
    }
}

}  // namespace

TAVIK_MODULE(body, kModuleDoc, false)
