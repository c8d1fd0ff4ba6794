// The module frame shared by every extension module of tavik.datastructures.
//
//   ref.hpp        owned references, the Error exception
//   names          interned attribute/global names (Name)
//   module.cpp     multi-phase init, module body helpers, imports, globals
//   function.cpp   the function type and argument binding
//   classdef.cpp   class statements
//   errors.cpp     raising, handled exceptions, traceback entries, unpacking,
//                  slicing, guarded calls, the boundary to the interpreter
//   generator.cpp  generator objects
//
// A module source file defines its body and ends with TAVIK_MODULE(...).
//
// Invariants
// ----------
// The package runs Python code in the middle of almost everything it does: a
// key's __hash__ and __eq__, a value's __index__, a callback, a weak
// reference dying, and, at any allocation, a garbage collection that runs the
// finalizer of some unrelated object.  Such code may change or free anything
// it can reach: the function being run (`del Class.method`), its defaults,
// the container being worked on, the lists inside it, a type's bases and
// method order, the type itself.  Every piece of C++ in the package keeps
// these rules, so that whatever that code does, the result is the one the
// Python definition would give or a Python exception, never a crash:
//
// 1. What is used across a call into Python is owned.  A package function is
//    held for the duration of its call (the frame does this for every call
//    and for the `__defaults__` tuple it binds from); a type's method order
//    is held while it is walked; type(self), a method found on a type, the
//    items taken out of a list or dict are held by a Ref for as long as they
//    are used.  A borrowed pointer is good only until the next call into
//    Python, and "the next call" includes every allocation.
// 2. Sizes and positions are read again after anything that can run Python:
//    a list's length, an index found by a search whose comparisons ran
//    __eq__, a slot of a tuple or list.  Where the Python definition reads a
//    value at a given step (an index's __index__, an attribute), the C++
//    reads it at that step and no other.
// 3. Facts about a type come from TypeCache, keyed on the version tags of the
//    type and of its metaclass, which the interpreter renews whenever an
//    attribute of the type, of a base or of the metaclass changes.  The cache
//    hands out copies; it never hands out a reference into a slot that
//    another type may take over while the caller still uses it.  Facts read
//    before user code ran are fetched again where the Python definition
//    would look the attribute up again.
// 4. A fast path runs only while no user code could run on the slow path it
//    replaces; it checks its facts on entry, not once per process.  A C slot
//    that the package installs on one of its classes (install_slot) checks
//    at every call that the method it stands for is still the package's own,
//    and otherwise does what the interpreter's generic slot does
//    (call_slot_method).
// 5. C++ exceptions stop at one boundary (to_python / boundary / run_as): a
//    function of the package, a slot, the module body and a generator body
//    all convert through it, so every failure leaves the package as a Python
//    exception with its traceback entry.  `Error` is thrown only after a
//    Python exception was set; debug builds check this where it is thrown.
#pragma once

#include "frame/compat.hpp"
#include "frame/ref.hpp"

#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#if defined(__GNUC__) || defined(__clang__)
#define TAVIK_NOINLINE __attribute__((noinline))
#define TAVIK_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define TAVIK_NOINLINE __declspec(noinline)
#define TAVIK_INLINE __forceinline
#else
#define TAVIK_NOINLINE
#define TAVIK_INLINE inline
#endif

// A hint that the memory at `p` is read soon (no effect where unsupported).
#if defined(__GNUC__) || defined(__clang__)
#define TAVIK_PREFETCH(p) __builtin_prefetch(p)
#else
#define TAVIK_PREFETCH(p) ((void)0)
#endif

namespace frame {

// ---------------------------------------------------------------------------
// Names: interned strings made on first use and kept for the process.
class Name;
namespace detail {
Ref global_lookup(Name& name, std::source_location loc);
}
class Name {
public:
    constexpr explicit Name(const char* s) noexcept : s_(s) {}
    // borrowed, never NULL (aborts the call with Error on failure)
    PyObject* get() { return o_ ? o_ : make(); }
    const char* c_str() const noexcept { return s_; }

private:
    PyObject* make();  // the first get(): interns the text
    friend Ref global(Name& name, std::source_location loc);
    friend PyObject* global_kept(Name& name) noexcept;
    friend Ref detail::global_lookup(Name& name, std::source_location loc);
    const char* s_;
    PyObject* o_ = nullptr;
    // What global() found last (borrowed: the namespace holding it is
    // unchanged while the stamps are), and the stamps of the module
    // namespace and of builtins it was found under; builtins_stamp_ is 0
    // when the module namespace held it.
    PyObject* found_ = nullptr;
    std::uint64_t globals_stamp_ = 0, builtins_stamp_ = 0;
};

// ---------------------------------------------------------------------------
// Module identity and state (one per extension module, i.e. per shared library).
struct ModuleInfo {
    const char* short_name;  // "fieldbag"
    const char* doc;         // module docstring or nullptr
    bool defines_generators;
    void (*body)(class Body&);
};

// The module's full dotted path ("tavik.datastructures.fieldbag").
PyObject* module_path();
// The module namespace dictionary (borrowed).
PyObject* module_globals();

// Reads a module-level name: the module namespace, then builtins; NameError
// "name '%U' is not defined" when neither has it.  The value found is kept
// with the name while neither dict changed since (a name found in builtins
// also needs the namespace to be unchanged: still without it); that check is
// inline.
namespace detail {
struct ModuleNames {  // set by the module's create and execute steps
    PyObject* globals = nullptr;
    bool globals_watched = false;
    PyObject* builtins = nullptr;
    bool builtins_watched = false;
};
extern ModuleNames g_names;
Ref global_lookup(Name& name, Loc loc);
}  // namespace detail
// What global() gives while its kept value holds (borrowed), else nullptr
// without an exception: no look-up, hence no code run.
inline PyObject* global_kept(Name& name) noexcept {
    const detail::ModuleNames& n = detail::g_names;
    if (name.found_ && n.globals &&
        name.globals_stamp_ == compat::dict_stamp(n.globals, n.globals_watched) &&
        (!name.builtins_stamp_ ||
         name.builtins_stamp_ == compat::dict_stamp(n.builtins, n.builtins_watched)))
        return name.found_;
    return nullptr;
}
inline Ref global(Name& name, Loc loc = Loc::current()) {
    if (PyObject* kept = global_kept(name)) return Ref::borrow(kept);
    return detail::global_lookup(name, loc);
}
// A built-in fetched once when the body starts (super, KeyError, open, ...).
PyObject* builtin(Name& name, Loc loc = Loc::current());

// ---------------------------------------------------------------------------
// What the configuration module tells the fieldbag module about the item
// assignment of its classes, so that the bag's update can store a value the
// way that assignment would without calling it (shared as "tavik.datastructures
// store hooks"; filled in when configuration is imported).
struct StoreHooks {
    // Where self[key] = value is exactly dict's own store under `key`,
    // running no other code, what it stores (a new reference: `value`, or
    // what the class's conversion makes of it); nullptr, without an
    // exception, when it is not or cannot be told without running code.
    PyObject* (*plain_store)(PyObject* self, PyObject* key, PyObject* value) noexcept = nullptr;
};
inline StoreHooks* store_hooks() noexcept {
    static StoreHooks* hooks =
        compat::shared_state<StoreHooks>("tavik.datastructures store hooks",
                                         [](StoreHooks&) noexcept { return true; },
                                         [](StoreHooks&) noexcept {});
    return hooks;
}

// The C slots that the fieldbag module installs on NestedFieldBag for
// `bag[key]` and `key in bag` (shared as "tavik.datastructures bag slots";
// filled in when fieldbag is imported), so that a subclass another module
// builds (Configuration) can take them over.  Each checks at every call that
// the method it stands for, found on type(self), is still the bag's, and
// otherwise does what the interpreter's generic slot does.
struct BagSlots {
    binaryfunc subscript = nullptr;
    objobjproc contains = nullptr;
};
inline BagSlots* bag_slots() noexcept {
    static BagSlots* slots =
        compat::shared_state<BagSlots>("tavik.datastructures bag slots", [](BagSlots&) noexcept {
        return true;
    }, [](BagSlots&) noexcept {});
    return slots;
}

// ---------------------------------------------------------------------------
// Functions.
struct Function;

// Bound arguments: one slot per parameter, then the *args tuple and the
// **kwargs dict when the function has them.  All borrowed for the call (the
// caller holds them).
struct Args {
    Function* func;
    PyObject* const* v;
    PyObject* operator[](int i) const noexcept { return v[i]; }
};

using Impl = Ref (*)(Args);

enum : unsigned {
    STATIC = 1u << 0,       // stored wrapped in staticmethod
    CLASSMETHOD = 1u << 1,  // stored wrapped in classmethod
    SUPER = 1u << 2,        // uses the zero-argument super(): receives the defining class
};

// A function definition.  `params` lists the parameter names in order; a
// name starting with "*" is the *args collector, with "**" the **kwargs one.
// `defaults` are the default values of the last positional parameters.
struct Def {
    const char* name;
    std::initializer_list<const char*> params;
    Impl impl;
    const char* doc = nullptr;
    unsigned flags = 0;
    std::initializer_list<PyObject*> defaults = {};
    const char* qualname = nullptr;  // default: "<Class>.<name>" or "<name>"
    const char* tb_name = nullptr;   // traceback entry name if not "<path>.<qualname>"
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;
    unsigned flags;
    int nparams;          // positional-or-keyword parameters
    bool has_varargs;
    bool has_varkw;
    PyObject* params;     // tuple of all parameter names (including *args/**kwargs names)
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;   // tuple or NULL
    PyObject* kwdefaults; // NULL means None
    PyObject* annotations;
    PyObject* dict;
    PyObject* globals;
    PyObject* klass;      // the defining class, for super()
    PyObject* closure;    // whatever the creating code keeps for the body
    PyObject* tb_name;    // traceback entry name
    PyObject* weakreflist;
};

PyTypeObject* function_type();

// Makes a function object (not wrapped in staticmethod/classmethod).
// `owner_qualname` is the qualified name of the class it is defined in.
Ref make_function(const Def& def, const char* owner_qualname = nullptr,
                  PyObject* closure = nullptr);

// True when `o` is a function of this module whose implementation is `impl`
// (used for fast paths that skip the generic call when nothing is overridden).
inline bool is_impl(PyObject* o, Impl impl) {
    return o && Py_TYPE(o) == function_type() && reinterpret_cast<Function*>(o)->impl == impl;
}

// Runs a function of the package with its arguments already bound (one per
// parameter, then the *args tuple and the **kwargs dict): the call without the
// binding step, for fast paths that found the function on a type.  The
// function is held for the call.  Returns NULL with the exception set (and
// the function's traceback entry added).
PyObject* call_function_raw(PyObject* func, PyObject* const* slots);
inline PyObject* call_function_raw(PyObject* func, std::initializer_list<PyObject*> slots) {
    return call_function_raw(func, slots.begin());
}
// For a C slot that did the work of the package function `func` itself,
// without calling it: the traceback entry the call adds when it fails at
// `loc`.  An exception must be set; the caller holds `func`.  Returns NULL.
PyObject* failed_as(PyObject* func, Loc loc = Loc::current()) noexcept;
inline Ref call_function(PyObject* func, std::initializer_list<PyObject*> slots,
                         Loc loc = Loc::current()) {
    return own(call_function_raw(func, slots), loc);
}

// The defining class for zero-argument super(); SystemError
// "super(): empty __class__ cell" before the class exists.
PyObject* defining_class(const Args& a, Loc loc = Loc::current());
// super().<name> inside a method: super(defining class, first argument).<name>
Ref super_attr(const Args& a, Name& name, Loc loc = Loc::current());
// super().<name>(*args): a plain method (a function or a method descriptor)
// found after the defining class is called with the instance first, as the
// bound method of super() would be, without making the super object; anything
// else goes through super_attr.  `args` holds n positional values followed by
// the values of `kwnames`.
Ref super_call(const Args& a, Name& name, PyObject* const* args, size_t n,
               PyObject* kwnames = nullptr, Loc loc = Loc::current());
inline Ref super_call(const Args& a, Name& name, std::initializer_list<PyObject*> args,
                      Loc loc = Loc::current()) {
    return super_call(a, name, args.begin(), args.size(), nullptr, loc);
}
// super().<name>, looked up now, where the method's own statement evaluates
// it (before arguments whose making may run Python that changes the
// classes), and held until it is called.  A plain method found after the
// defining class is called unbound with the instance first, as super_call
// does; anything else is bound through super().  With `plain`, nothing is
// looked up: the caller knows the base method and does its work itself.
class SuperMethod {
public:
    SuperMethod(const Args& a, Name& name, bool plain = false, Loc loc = Loc::current());
    bool plain() const noexcept { return plain_; }
    Ref call(std::initializer_list<PyObject*> args, Loc loc = Loc::current());

private:
    PyObject* self_;  // the instance, held by the caller's arguments
    bool plain_;
    bool unbound_ = false;
    Ref func_;
};
// Looks up `name` in the method order of type(self) after the defining class
// and returns the raw class attribute (borrowed) or nullptr when absent.
// No user code runs.
PyObject* super_lookup_raw(const Args& a, PyObject* name, Loc loc = Loc::current());

// The attribute `name` in the type's own namespace (not its bases), borrowed,
// or nullptr when absent or on error (then an exception is set).  No user code
// runs.
PyObject* own_attr_raw(PyTypeObject* type, PyObject* name);
inline PyObject* own_attr(PyTypeObject* type, Name& name, Loc loc = Loc::current()) {
    PyObject* v = own_attr_raw(type, name.get());
    if (!v && PyErr_Occurred()) fail(loc);
    return v;
}
// Looks up `name` in the method order of `type` (after the class `after`
// when given) and returns the raw class attribute, borrowed, or nullptr when
// absent.  No user code runs.  The _raw form sets an exception and returns
// nullptr on failure instead of throwing.
PyObject* mro_lookup_raw(PyTypeObject* type, PyObject* name, PyObject* after = nullptr);
inline PyObject* mro_lookup(PyTypeObject* type, PyObject* name, PyObject* after = nullptr,
                            Loc loc = Loc::current()) {
    PyObject* v = mro_lookup_raw(type, name, after);
    if (!v && PyErr_Occurred()) fail(loc);
    return v;
}

// The version tag of `type`, or 0 when it has none that the interpreter keeps
// up to date.  Where the interpreter offers it, a type without a tag is given
// one.  A tag changes whenever an attribute of the type or of a base changes.
inline unsigned int type_tag(PyTypeObject* type) noexcept {
    return compat::type_version_tag(type);
}

// Facts about a type (which methods are the package's own, ...) computed once
// and reused while neither the type nor its metaclass changes: the entry is
// keyed on both version tags, so that a change of a base, of the type's own
// namespace or of the metaclass (a `__call__` added to it, say) makes the
// facts be computed again.  `get` returns a copy: a borrowed pointer in it is
// good until the next call into Python, after which the caller asks again.
// Types without a valid tag get freshly computed facts on every call.
template <class Facts, int N = 8>
class TypeCache {
public:
    template <class Compute>
    Facts get(PyTypeObject* type, Compute compute) {
        PyTypeObject* meta = Py_TYPE(type);
        const unsigned int tag = type_tag(type);
        const unsigned int meta_tag = tag ? type_tag(meta) : 0;
        if (meta_tag) {
            // The entry found last first: most runs use one type at a time.
            if (entries_[last_].matches(type, tag, meta, meta_tag)) return entries_[last_].facts;
            for (unsigned i = 0; i < N; i++) {
                if (entries_[i].matches(type, tag, meta, meta_tag)) {
                    last_ = i;
                    return entries_[i].facts;
                }
            }
        }
        return fill(type, tag, meta, meta_tag, compute);
    }

private:
    struct Entry {
        PyTypeObject* type = nullptr;
        PyTypeObject* meta = nullptr;
        unsigned int tag = 0, meta_tag = 0;
        Facts facts{};
        bool matches(PyTypeObject* t, unsigned int tg, PyTypeObject* m,
                     unsigned int mtg) const noexcept {
            return type == t && tag == tg && meta == m && meta_tag == mtg;
        }
    };

    // The slow path, kept out of line so that the lookup above inlines.
    template <class Compute>
    TAVIK_NOINLINE Facts fill(PyTypeObject* type, unsigned int tag, PyTypeObject* meta,
                              unsigned int meta_tag, Compute& compute) {
        Facts facts = compute(type);
        // compute() runs no user code, but read the tags again all the same:
        // an entry is only ever stored under the tags its facts were read at.
        if (meta_tag && type_tag(type) == tag && Py_TYPE(type) == meta &&
            type_tag(meta) == meta_tag) {
            last_ = next_++ % N;
            Entry& e = entries_[last_];
            e.type = type;
            e.meta = meta;
            e.tag = tag;
            e.meta_tag = meta_tag;
            e.facts = facts;
        }
        return facts;
    }

    Entry entries_[N];
    unsigned last_ = 0, next_ = 0;
};

// Installs a C slot on a class the module built: `set` writes the slot, then
// the interpreter's caches of the type are invalidated.  The slot must check
// at every call that the method it stands for is still the package's own
// (the interpreter puts its generic slot back only when the method is
// reassigned on that class itself) and otherwise call call_slot_method.
template <class Set>
void install_slot(PyObject* cls, Set set) {
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls);
    set(t);
    PyType_Modified(t);
}

// What the interpreter's generic slot does with the special method `func`
// found on type(self): called unbound with self in front when it is a method
// descriptor, else bound through its __get__ (or called as it is), with the
// positional tuple `args` and the keyword dict `kwargs` (may be nullptr).
// Returns a new reference, or NULL with an exception set.
PyObject* call_slot_method(PyObject* func, PyObject* self, PyObject* args, PyObject* kwargs);

// What the interpreter's generic slot does for a special method (`self[key]`,
// `self[key] = value`, `del self[key]`): type(self).<name> looked up
// (AttributeError with the name when absent) and called through
// call_slot_method with `args`.
PyObject* call_special(PyObject* self, PyObject* name, std::initializer_list<PyObject*> args);

// The package function running `impl` when type.<name> finds it, else
// nullptr: what a C slot standing for that function asks at every call.
// Borrowed: the function stays in the type's method order while the type's
// tag is unchanged, so it is good until the next call into Python.
class OwnMethod {
public:
    OwnMethod(Name& name, Impl impl) noexcept : name_(name), impl_(impl) {}
    PyObject* find(PyTypeObject* type) {
        return cache_.get(type, [this](PyTypeObject* t) -> PyObject* {
            PyObject* found = mro_lookup_raw(t, name_.get());
            if (!found) {
                PyErr_Clear();  // the generic path looks it up again and reports it
                return nullptr;
            }
            return is_impl(found, impl_) ? found : nullptr;
        });
    }

private:
    TypeCache<PyObject*> cache_;
    Name& name_;
    Impl impl_;
};

// Whether `dict` lacks the key `name` (an exact str), known without a
// look-up: it holds a few keys, each an exact str other than `name` (an
// instance dictionary, say).  False when that is not known, and the look-up
// decides.  No user code runs.
bool lacks_name(PyObject* dict, PyObject* name) noexcept;

// Whether `key` hashes and compares with every other such key without
// running user code (or a warning: bytes is left out, as comparing it with
// str warns under -b): an exact str, int, float, bool or complex, None, or
// an exact tuple of those (nested up to 8 deep).  A dict holding only such
// keys is looked such a key up in without running code.
bool inert_key_of_any_type(PyObject* key, int depth = 0) noexcept;
// (a str, the common key, answered in line)
inline bool inert_key(PyObject* key) noexcept {
    return PyUnicode_CheckExact(key) || inert_key_of_any_type(key);
}

// Where `name` sits among the keys that the instances of a class share
// (compat::shared_key_index; -1: not among them), kept for the class asked
// last.  A key keeps its index for the life of the class, whose tag is kept
// with the answer; a name not among the keys stays so while their count does
// (a key is only ever added at the end).  No user code runs.
class SharedKeyIndex {
public:
    explicit SharedKeyIndex(Name& name) noexcept : name_(name) {}
    Py_ssize_t get(PyTypeObject* type) {
        if (type == type_ && tag_ && type_tag(type) == tag_ &&
            (index_ >= 0 || compat::shared_key_count(type) == count_))
            return index_;
        return find(type);
    }

private:
    TAVIK_NOINLINE Py_ssize_t find(PyTypeObject* type);
    Name& name_;
    const PyTypeObject* type_ = nullptr;
    unsigned int tag_ = 0;
    Py_ssize_t count_ = -1;
    Py_ssize_t index_ = -1;
};

// Reads of `self.<name>` for one attribute name that a class keeps in its
// instances' dictionaries (`self._data`).  Where the type keeps the generic
// attribute lookup, gives its instances a dictionary and has nothing of that
// name in its method order (facts kept per type, see TypeCache), the read is
// the value the instance keeps inline at the name's index among its class's
// shared keys, where it keeps its values so (3.11 to 3.13, see
// compat::inline_values; no dictionary is made); else a look-up of the name
// in the instance dictionary, and no look-up at all
// when the dictionary is the one read last and unchanged since (a loop over
// one instance; before 3.13, see compat::instance_dict_stamped) or holds the
// name itself at the place in its order where it was found last (instances
// of one class set their attributes in the same order).  Otherwise, or when
// the dictionary lacks the name, it is the generic read with its
// AttributeError.  The two run the same user code: none, unless the
// dictionary holds a key of another type whose equality the look-up asks.
class PlainAttr {
public:
    explicit PlainAttr(Name& name) noexcept : name_(name) {}
    // The value (a new reference), or nullptr: with an exception set when the
    // look-up failed, without one when the generic read must decide.
    PyObject* find(PyObject* self) {
        return plain_.get(Py_TYPE(self), [this](PyTypeObject* t) { return plain_for(t); })
                   ? read(self)
                   : nullptr;
    }
    Ref get(PyObject* self, Loc loc = Loc::current());
    // For callers that keep the facts of a type with their own: whether the
    // read of `type` instances may take the instance dictionary (computed, no
    // user code runs), and the read once it may.
    bool plain_for(PyTypeObject* type) const;
    PyObject* read(PyObject* self);

private:
    TAVIK_NOINLINE PyObject* look_up(PyObject* dict);
    TAVIK_NOINLINE PyObject* find_out_of_line(PyObject* dict);
    TAVIK_INLINE PyObject* find_in(PyObject* dict);
    void keep(PyObject* dict, PyObject* v);
    TypeCache<bool> plain_;
    Name& name_;
    // The value found last, borrowed from the dictionary it was found in:
    // good while that dictionary has the stamp it had then (see dict_stamp).
    PyObject* last_dict_ = nullptr;
    std::uint64_t last_stamp_ = 0;
    PyObject* last_value_ = nullptr;
    // Where in its dictionary's order the name was found last (-1: not
    // known), a hint that a read checks against the key it finds there.
    Py_ssize_t last_position_ = -1;
    // The dictionary the name was last found in at that place (compared,
    // never used).
    const PyObject* found_in_ = nullptr;
    // The instance read last (compared, never used) and how many reads of it
    // in a row took the generic way (see read()).
    const PyObject* last_self_ = nullptr;
    int generic_reads_ = 0;
    // Where the name sits among the keys that the instances of a class share
    // (see compat::inline_values).
    SharedKeyIndex inline_index_{name_};
};

// Reads of `module.<name>` (`weakref.ref`) for one attribute name.  Of a
// plain module object, whose type has nothing of that name, the read is a
// look-up in the module's namespace, and none at all while the namespace is
// the one read last and unchanged since; of anything else, or when the
// namespace lacks the name (a module `__getattr__` then decides), the
// generic read.
class ModuleAttr {
public:
    explicit ModuleAttr(Name& name) noexcept : name_(name) {}
    Ref get(PyObject* module, Loc loc = Loc::current()) {
        if (PyObject* v = kept(module)) return Ref::borrow(v);
        return lookup(module, loc);
    }
    // The value read last (borrowed) while it is still the answer, a read
    // that runs no code; else nullptr.
    PyObject* kept(PyObject* module) const noexcept {
        if (last_dict_ && Py_TYPE(module) == &PyModule_Type &&
            PyModule_GetDict(module) == last_dict_ &&
            compat::dict_stamp(last_dict_, true) == last_stamp_)
            return last_value_;
        return nullptr;
    }

private:
    Ref lookup(PyObject* module, Loc loc);
    Name& name_;
    PyObject* last_dict_ = nullptr;  // as in PlainAttr
    std::uint64_t last_stamp_ = 0;
    PyObject* last_value_ = nullptr;
};

// type(self).<name> bound to self, as the interpreter looks up special
// methods (an instance attribute of that name does not hide it).
Ref special_method(PyObject* self, Name& name, Loc loc = Loc::current());

// The reduction of a container that restores itself through its own
// __getstate__/__setstate__ pair: (copyreg.__newobj__, (type(self),),
// self.__getstate__()), so that unpickling makes a bare instance (no __init__
// runs) and hands it the state.  A subclass that defines __reduce__ gets that
// honoured instead, as object.__reduce_ex__ does.
Ref reduce_to_state(PyObject* self, Loc loc = Loc::current());

// ---------------------------------------------------------------------------
// The boundary where the interpreter calls into the package.

// Converts the C++ exception being handled into a Python exception: call it
// only inside a `catch (...)` block.  `Error` keeps the exception already set
// (a SystemError if, against the rules, none is), std::bad_alloc becomes
// MemoryError, anything else SystemError.  Returns the source line of the
// failing statement, 0 when it is not known.
int to_python() noexcept;

// Runs `body`, which returns a Ref, and gives its result to the interpreter:
// a new reference, or NULL with an exception set.  When an exception was
// thrown, `line` receives the failing line (0 when unknown); it is left as it
// was when the body returned an empty Ref (see pass_error).  No C++
// exception leaves it.
template <class Body>
PyObject* boundary(Body&& body, int& line) noexcept {
    try {
        return body().release();
    } catch (...) {
        line = to_python();
        return nullptr;
    }
}

// Counts against the interpreter's recursion limit for as long as it lives,
// as the interpreter's own calls of Python objects do.  The throwing form
// raises RecursionError (Error); the nothrow form leaves it set and reports
// it through entered().
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where = " while calling a Python object",
                            Loc loc = Loc::current()) {
        if (count_.enter(where)) fail(loc);
        entered_ = true;
    }
    explicit RecursionGuard(std::nothrow_t,
                            const char* where = " while calling a Python object") noexcept
        : entered_(count_.enter(where) == 0) {}
    ~RecursionGuard() {
        if (entered_) count_.leave();
    }
    bool entered() const noexcept { return entered_; }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

private:
    compat::RecursionCount count_;
    bool entered_ = false;
};

// The package function `f` as the Function it is (it must be one).
inline Function* as_function(PyObject* f) noexcept { return reinterpret_cast<Function*>(f); }

namespace detail {
// The traceback entry of a failed call (none for line -1: pass_error added
// it already).
void call_failed(PyObject* tb_name, int line) noexcept;

// run_in_place for a `func` the caller already holds.
template <class Body>
inline PyObject* run_held(PyObject* func, Body&& body) noexcept {
    int line = -1;  // stays -1 when the body returned through pass_error
    PyObject* r = boundary(body, line);
    if (!r) call_failed(as_function(func)->tb_name, line);
    return r;
}
}  // namespace detail

// Runs `body` (returning a Ref) as the body of the package function `func`,
// in place of a call of it: the function is held while the body runs (the
// body may run code that deletes it from its class, and the traceback entry
// still needs its name), and a failure gets the function's traceback entry.
// Returns a new reference, or NULL with the exception set.  The run itself
// does not count against the recursion limit (the calls the body makes do),
// just as the interpreter's own slots of the built-in types (a dict's
// subscript, a list's iter) do not count: it is for the C slots that stand
// for a package function in those places.
template <class Body>
inline PyObject* run_in_place(PyObject* func, Body&& body) noexcept {
    Ref hold = Ref::borrow(func);
    return detail::run_held(func, body);
}
// The same for the slots that answer with a status (item assignment): 0, or
// -1 with the exception set.
template <class Body>
inline int run_in_place_status(PyObject* func, Body&& body) noexcept {
    PyObject* r = run_in_place(func, body);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}
// ... and with a truth value (membership): the truth of the body's result
// (a bool; the test is the interpreter's generic slot's), or -1 with the
// exception set.
template <class Body>
inline int run_in_place_truth(PyObject* func, Body&& body) noexcept {
    PyObject* r = run_in_place(func, body);
    if (!r) return -1;
    const int truth = PyObject_IsTrue(r);
    Py_DECREF(r);
    return truth;
}

// Runs `body` as a call of the package function `func`: as run_in_place, and
// the call counts against the recursion limit.  Used by the function type
// itself and by the C slots that stand for a package function.
template <class Body>
inline PyObject* run_as(PyObject* func, Body&& body) noexcept {
    // Held before the count: raising RecursionError makes an object, and so
    // may run a finalizer that drops `func` from its class.
    Ref hold = Ref::borrow(func);
    RecursionGuard guard(std::nothrow);
    if (!guard.entered()) {
        detail::call_failed(as_function(func)->tb_name, 0);
        return nullptr;
    }
    return detail::run_held(func, body);
}

// ---------------------------------------------------------------------------
// Calls into Python.  Each counts against the recursion limit.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {},
         Loc loc = Loc::current());
Ref call_args(PyObject* callable, PyObject* const* args, size_t nargs,
              PyObject* kwnames = nullptr, Loc loc = Loc::current());
// callable(*args_tuple, **kwargs_dict); either may be nullptr.
Ref call_tuple(PyObject* callable, PyObject* args, PyObject* kwargs, Loc loc = Loc::current());
// bound(*args, **kwargs) for the argument tuple and keyword dict of the
// caller's own call (`self.update(*args, **kwargs)` in an __init__).  Where
// `bound` is the package function `impl` bound to `self`, the function runs
// on that tuple and dict, which no one else holds, without unpacking them
// into a call that packs them again; anything else is called.
inline Ref call_own_args(PyObject* bound, PyObject* self, Impl impl, PyObject* args,
                         PyObject* kwargs, Loc loc = Loc::current()) {
    if (PyMethod_Check(bound) && PyMethod_GET_SELF(bound) == self &&
        is_impl(PyMethod_GET_FUNCTION(bound), impl))
        return call_function(PyMethod_GET_FUNCTION(bound), {self, args, kwargs}, loc);
    return call_tuple(bound, args, kwargs, loc);
}
// obj.<name>(args...) with the attribute looked up on the object.
Ref call_method(PyObject* obj, Name& name, std::initializer_list<PyObject*> args = {},
                Loc loc = Loc::current());

// Attribute and item helpers that throw on failure.
Ref getattr(PyObject* o, Name& name, Loc loc = Loc::current());
Ref getattr(PyObject* o, PyObject* name, Loc loc = Loc::current());
void setattr(PyObject* o, Name& name, PyObject* v, Loc loc = Loc::current());
inline Ref PlainAttr::get(PyObject* self, Loc loc) {
    if (PyObject* v = find(self)) return Ref::steal(v);
    if (PyErr_Occurred()) fail(loc);
    return getattr(self, name_, loc);
}
Ref getitem(PyObject* o, PyObject* key, Loc loc = Loc::current());
void setitem(PyObject* o, PyObject* key, PyObject* v, Loc loc = Loc::current());
void delitem(PyObject* o, PyObject* key, Loc loc = Loc::current());
bool truthy(PyObject* o, Loc loc = Loc::current());
bool isinstance(PyObject* o, PyObject* cls, Loc loc = Loc::current());
// Whether instances of `t` give `t` itself as their __class__, with no user
// code run to find it.
bool class_is_type(PyTypeObject* t);
bool contains(PyObject* container, PyObject* item, Loc loc = Loc::current());
Ref str(PyObject* o, Loc loc = Loc::current());
Ref repr(PyObject* o, Loc loc = Loc::current());
Ref iter(PyObject* o, Loc loc = Loc::current());
// Next item of an iterator, or an empty Ref when it is exhausted.
Ref next(PyObject* it, Loc loc = Loc::current());
Ref unicode(const char* utf8, Loc loc = Loc::current());
// Where the first `ch` (an ASCII character) of the str `s` is, or -1; -2
// with an exception set where `s` cannot be made ready (a legacy string,
// before 3.12).  Text of one byte per character, the usual key, is searched
// in line, without the call.
inline Py_ssize_t find_ascii(PyObject* s, char ch) noexcept {
    if (compat::str_ready(s) < 0) return -2;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) {
        const char* data = static_cast<const char*>(PyUnicode_DATA(s));
        const void* at = std::memchr(data, ch, static_cast<std::size_t>(len));
        return at ? static_cast<const char*>(at) - data : -1;
    }
    return PyUnicode_FindChar(s, static_cast<Py_UCS4>(ch), 0, len, 1);
}
// Equality of two exact str objects, decided from their data when it can be
// (their cached hashes differ, or their lengths, kinds or code points do).
// Returns -1 when the generic comparison must decide.  No code runs.
inline int str_eq(PyObject* x, PyObject* y, Py_hash_t yhash) noexcept {
    if (!compat::str_is_ready(x) || !compat::str_is_ready(y)) return -1;
    Py_hash_t xhash = compat::str_cached_hash(x);
    if (xhash != -1 && yhash != -1 && xhash != yhash) return 0;
    Py_ssize_t n = PyUnicode_GET_LENGTH(x);
    if (n != PyUnicode_GET_LENGTH(y)) return 0;
    int kind = PyUnicode_KIND(x);
    if (kind != PyUnicode_KIND(y)) return 0;  // equal strings share the narrowest kind
    return std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y), static_cast<size_t>(n) * kind) == 0;
}
Ref format(PyObject* fmt, PyObject* args, Loc loc = Loc::current());  // fmt % args

// ---------------------------------------------------------------------------
// Raising.  The exception type is called with the one message argument.
[[noreturn]] void raise(PyObject* type, PyObject* msg, Loc loc = Loc::current());
[[noreturn]] void raise(PyObject* type, const char* msg, Loc loc = Loc::current());
[[noreturn]] void raisef(PyObject* type, Loc loc, const char* fmt, ...);
// Raises a built-in exception type with no message (`raise NotImplementedError`).
[[noreturn]] void raise_type(PyObject* type, Loc loc = Loc::current());

// Keeps the current exception aside while code that must run without one
// (clean-up, building a traceback entry) runs, and restores it afterwards.
class ErrorStash {
public:
    ErrorStash() { saved_.take(); }
    ~ErrorStash() { saved_.put_back(); }
    ErrorStash(const ErrorStash&) = delete;
    ErrorStash& operator=(const ErrorStash&) = delete;

private:
    compat::PendingError saved_;
};

// An `except` block: takes the current exception, makes it the handled one
// (sys.exc_info(), the implicit __context__ of new exceptions) until the
// object goes out of scope.
class Caught {
public:
    Caught();
    ~Caught();
    Caught(const Caught&) = delete;
    Caught& operator=(const Caught&) = delete;
    bool matches(PyObject* type) const;
    PyObject* value() const noexcept { return value_.get(); }
    // `raise`: re-raises the caught exception.
    [[noreturn]] void reraise(Loc loc = Loc::current());

private:
    Ref value_;
    compat::HandledError prev_;  // the previously handled exception
};

// Whether `obj` is a tuple whose iteration is tuple's own (the exact type,
// or a subclass that keeps tuple's iterator): its items are then read by
// position, as that iterator reads them, without running code.
inline bool plain_tuple(PyObject* obj) noexcept {
    return PyTuple_CheckExact(obj) ||
           (PyTuple_Check(obj) && Py_TYPE(obj)->tp_iter == PyTuple_Type.tp_iter);
}

// Unpacks `obj` into exactly n values (`a, b = obj`).
void unpack(PyObject* obj, Py_ssize_t n, Ref* out, Loc loc = Loc::current());
// The same, reporting failure by returning false with the exception set.
bool try_unpack(PyObject* obj, Py_ssize_t n, Ref* out);
// obj[start:stop] (either may be nullptr for an open end); "'%.200s' object is
// unsliceable" when the type has no subscription.
Ref getslice(PyObject* obj, PyObject* start, PyObject* stop, Loc loc = Loc::current());

// Returns "no result, an exception is set" without unwinding: for hot paths
// whose failures are common (a missing key), where throwing Error would cost
// more than the lookup.  The function's traceback entry is added here, at
// this line; an empty Ref from a function body means exactly this.
Ref pass_error(const Args& a, Loc loc = Loc::current());
// `raise type(msg)` the same way: the exception is set and the body returns
// the empty Ref.  For the errors a caller may meet in a loop (a row of the
// wrong shape, a missing key), where a C++ throw and its unwinding would cost
// many times the check; the exception and its traceback entry are those that
// raise() gives.
Ref raise_returned(const Args& a, PyObject* type, PyObject* msg, Loc loc = Loc::current());

// Appends a traceback entry named `name` (a str) at `line` with the module
// namespace as its globals.  An exception must be set; it stays set.
void add_traceback(PyObject* name, int line);
void add_traceback(const char* name, int line);

// ---------------------------------------------------------------------------
// The module body.
class Body {
public:
    explicit Body(PyObject* module);
    PyObject* module() const noexcept { return module_; }
    PyObject* dict() const noexcept { return dict_; }

    // `import name` (relative to the package first, then absolute).
    Ref import(const char* name, Loc loc = Loc::current());
    // `from module import a, b` (relative first, then absolute).
    void from_import(const char* module, std::initializer_list<const char*> names,
                     Loc loc = Loc::current());
    // `from .module import a, b` (relative only).
    void relative_import(const char* module, std::initializer_list<const char*> names,
                         Loc loc = Loc::current());
    void set(const char* name, PyObject* value, Loc loc = Loc::current());
    // A module-level function.
    Ref def(const Def& d, Loc loc = Loc::current());

    // Replaces the empty `__test__` dict the frame binds last.
    void set_test(PyObject* dict) { test_ = Ref::borrow(dict); }
    Ref take_test() { return std::move(test_); }

private:
    PyObject* module_;
    PyObject* dict_;
    Ref test_;
};

// A class statement.  The constructor runs steps 1-4 (metaclass, namespace,
// __module__, __qualname__, __doc__), `def`/`set` the body, `build` 6-8.
class ClassDef {
public:
    ClassDef(Body& body, const char* name, std::initializer_list<PyObject*> bases,
             const char* doc = nullptr, Loc loc = Loc::current());
    // Defines a method; returns the function object (unwrapped).
    Ref def(const Def& d, Loc loc = Loc::current());
    void set(const char* name, PyObject* value, Loc loc = Loc::current());
    // Creates the class and binds it in the module namespace.
    Ref build(Loc loc = Loc::current());
    const std::string& qualname() const noexcept { return qualname_; }

private:
    Body& body_;
    std::string name_, qualname_;
    Ref bases_, meta_, ns_;
    std::vector<Ref> super_users_;
};

// Calls of classes (function.cpp).  The __init__ that type.__call__ would run
// on a new instance of `type`: the method descriptor that the instance slot
// finds first in the method order and calls unbound, the instance in front
// (borrowed, good until the next call into Python), or nullptr.
PyObject* plain_init(PyTypeObject* type);
// The __init__ that calling `cls` runs, where the call is type.__call__
// making the instance with a __new__ that ignores the arguments (object's,
// dict's, list's) and plain_init finds the __init__ (borrowed, as
// plain_init's answer); else nullptr.  No user code runs.
PyObject* plain_class_init(PyObject* cls);
// Gives the class `cls`, when its __init__ is a function, a vectorcall that
// makes its instances as type.__call__ would (its __new__, then that
// __init__) without packing the arguments, for as long as those are the
// class's: see function.cpp.  ClassDef::build does it for every class.
void fast_class_call(PyObject* cls);

// Registers the generator type with collections.abc.Generator (and
// backports_abc.Generator when importable).
void register_generator_type();

namespace detail {
PyObject* module_def(const ModuleInfo* info);
}

}  // namespace frame

#define TAVIK_STR2(x) #x
#define TAVIK_STR(x) TAVIK_STR2(x)
#define TAVIK_CAT2(a, b) a##b
#define TAVIK_CAT(a, b) TAVIK_CAT2(a, b)

// Defines the module's exported entry PyInit_<short name>.
#define TAVIK_MODULE(body_fn, doc_text, generators)                                      \
    PyMODINIT_FUNC TAVIK_CAT(PyInit_, TAVIK_MODULE_NAME)(void) {                         \
        static const ::frame::ModuleInfo info = {TAVIK_STR(TAVIK_MODULE_NAME), doc_text, \
                                                 generators, body_fn};                   \
        return ::frame::detail::module_def(&info);                                       \
    }
