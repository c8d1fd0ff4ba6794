// tavik.datastructures.factory: a metaclass whose classes can be told, in
// the call, to instantiate one of their subclasses.
#include "frame/frame.hpp"

#include <new>

using frame::Args;
using frame::Name;
using frame::Ref;

namespace {

const char kFactoryDoc[] =
    "MetaClassFactory Metaclass\n"
    "\n"
    "Lets the call of a class create an instance of one of its subclasses,\n"
    "named in the call: when the keyword arguments hold the key 'class', its\n"
    "value is instantiated instead of the called class.  A loader of data\n"
    "files can thus take the concrete class from the data, and classes can be\n"
    "replaced at run time without chains of tests.\n"
    "\n"
    "Conditions:\n"
    "  - the class given must be a subclass of the called class (or that\n"
    "    class itself), else TypeError;\n"
    "  - the 'class' argument is removed before the instance is made;\n"
    "  - keywords must be used: 'class' is a reserved word, so pass it in a\n"
    "    mapping unpacked into the call.\n"
    "\n"
    "    >>> class Animal(metaclass=MetaClassFactory):\n"
    "    ...     def __init__(self, name):\n"
    "    ...         self.name = name\n"
    "    >>> class Dog(Animal):\n"
    "    ...     pass\n"
    "    >>> pet = Animal(**{'class': Dog, 'name': 'Rex'})\n"
    "    >>> type(pet).__name__, pet.name\n"
    "    ('Dog', 'Rex')\n";

const char kCallDoc[] =
    "MetaClassFactory.__call__\n"
    "\n"
    "Takes over the instantiation before __new__ is called: swaps in the\n"
    "class named by the 'class' keyword, then lets the next __call__ in line\n"
    "(normally type.__call__) run __new__ and __init__.";

Name n_class("class");
Name n_call("__call__");
Name n_MetaClassFactory("MetaClassFactory");

// type.__call__ as stored in type's namespace (borrowed, lives as long as
// the type).
PyObject* type_call_descr() {
    static PyObject* descr = nullptr;
    if (!descr) descr = frame::own_attr(&PyType_Type, n_call);
    return descr;
}

// Whether super(start, obj).__call__ is type.__call__ bound to obj: obj is an
// instance (not a subclass) of start, and the first __call__ after start in
// type(obj).__mro__ is type's own.  Runs no user code.
bool super_call_is_type_call_raw(PyObject* start, PyObject* obj) {
    if (!PyType_Check(start)) return false;
    PyTypeObject* st = reinterpret_cast<PyTypeObject*>(start);
    if (PyType_Check(obj) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(obj), st))
        return false;
    if (!PyType_IsSubtype(Py_TYPE(obj), st)) return false;
    PyObject* v = frame::mro_lookup(Py_TYPE(obj), n_call.get(), start);
    if (v) return v == type_call_descr();
    return false;
}

// The answer for a class, kept with the class and its metaclass: it reads
// only the method order of the class (a subclass of start or not) and the
// namespaces along its metaclass's, which their tags follow.  The class
// `start` it was given for is kept with it: a yes keeps `start` alive (it
// is in the metaclass's method order), so a pointer equal to it is the same
// class; a no for another class at the same address only costs the
// generic path.
struct TypeCallFacts {
    const PyObject* start = nullptr;
    bool yes = false;
};
frame::TypeCache<TypeCallFacts> g_type_call;

bool super_call_is_type_call(PyObject* start, PyObject* obj) {
    if (!PyType_Check(obj)) return super_call_is_type_call_raw(start, obj);
    PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(obj);
    TypeCallFacts f = g_type_call.get(cls, [start](PyTypeObject* t) {
        TypeCallFacts made;
        made.start = start;
        try {
            made.yes = super_call_is_type_call_raw(start, reinterpret_cast<PyObject*>(t));
        } catch (const frame::Error&) {
            PyErr_Clear();  // the generic path looks again and reports it
        }
        return made;
    });
    if (f.start != start) return super_call_is_type_call_raw(start, obj);
    return f.yes;
}

// issubclass(target, cls) for a class `cls`.  Where the metaclass of `cls`
// keeps type's own __subclasscheck__ (a fact kept with the class and its
// metaclass) and `target` is a class, that check is the interpreter's
// PyType_IsSubtype, called here without binding and calling the method.
Name n_subclasscheck("__subclasscheck__");
frame::TypeCache<bool> g_plain_subclasscheck;

// type.__subclasscheck__ as stored in type's namespace (borrowed, lives as
// long as the type).
PyObject* type_subclasscheck_descr() {
    static PyObject* descr = nullptr;
    if (!descr) descr = frame::own_attr(&PyType_Type, n_subclasscheck);
    return descr;
}

bool is_subclass(PyObject* target, PyObject* cls) {
    if (PyType_Check(target) && PyType_Check(cls)) {
        PyTypeObject* c = reinterpret_cast<PyTypeObject*>(cls);
        PyObject* own = type_subclasscheck_descr();
        const bool plain = g_plain_subclasscheck.get(c, [own](PyTypeObject* t) {
            PyObject* found = frame::mro_lookup_raw(Py_TYPE(t), n_subclasscheck.get());
            if (!found) PyErr_Clear();  // the generic path looks again and reports it
            return found && found == own;
        });
        if (plain)
            return target == cls || PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(target), c);
    }
    return frame::check(PyObject_IsSubclass(target, cls));
}

// The body of __call__: `kwargs` may be nullptr (no keywords) and, unless
// `own_kwargs`, belongs to the caller and is copied before it is changed.
Ref factory_call(PyObject* called, PyObject* args, PyObject* kwargs, bool own_kwargs) {
    Ref cls = Ref::borrow(called);
    Ref kw = Ref::borrow(kwargs);
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        PyObject* chosen = PyDict_GetItemWithError(kwargs, n_class.get());
        if (chosen) {
            Ref target = Ref::borrow(chosen);
            if (!is_subclass(target.get(), cls.get())) {
                static Name fmt("%s is not a subclass of %s");
                Ref again = frame::getitem(kw.get(), n_class.get());
                Ref pair = frame::own(PyTuple_Pack(2, again.get(), cls.get()));
                frame::raise(PyExc_TypeError, frame::format(fmt.get(), pair.get()).get());
            }
            if (!own_kwargs) kw = frame::own(PyDict_Copy(kw.get()));
            // (the copy, or the dict the function made: an exact dict)
            if (PyDict_DelItem(kw.get(), n_class.get()) < 0) frame::fail();
            cls = std::move(target);
        } else if (PyErr_Occurred()) {
            frame::fail();
        }
    }
    if (kw && !PyDict_GET_SIZE(kw.get())) kw.reset();
    Ref mcf = frame::global(n_MetaClassFactory);
    if (super_call_is_type_call(mcf.get(), cls.get())) {
        // type.__call__(cls, *args, **kwargs): __new__, then __init__.
        frame::RecursionGuard guard;
        return frame::own(PyType_Type.tp_call(cls.get(), args, kw.get()));
    }
    Ref sup = frame::call(reinterpret_cast<PyObject*>(&PySuper_Type), {mcf.get(), cls.get()});
    Ref call = frame::getattr(sup.get(), n_call);
    return frame::call_tuple(call.get(), args, kw.get());
}

Ref MCF_call(Args a) { return factory_call(a[0], a[1], a[2], true); }

// ---------------------------------------------------------------------------
// Calling a class whose metaclass is MetaClassFactory runs the metaclass's
// tp_call.  The interpreter's generic slot would look up __call__, re-pack
// the argument tuple and keyword dict into a vector, and the function would
// bind them back into a new tuple and dict.  This slot hands the tuple and
// dict it receives straight to the body of __call__, as long as __call__ in
// the metaclass's namespace is still that function (reassigning it makes
// the interpreter install its generic slot again; what the metaclass's
// method order finds is kept with its tag) and the keywords need no binding
// errors; otherwise it calls the function object.
bool keywords_bind_freely(PyObject* kwargs) {
    if (!kwargs) return true;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) return false;
        // (the length settles most keys without the comparison)
        if (compat::str_is_ready(key) && PyUnicode_GET_LENGTH(key) != 3) continue;
        if (PyUnicode_CompareWithASCIIString(key, "cls") == 0) return false;
    }
    return true;
}

// `__call__` as found in the method order of `meta` (borrowed, or nullptr).
PyObject* lookup_call(PyTypeObject* meta) { return frame::mro_lookup_raw(meta, n_call.get()); }

frame::OwnMethod own_call(n_call, MCF_call);

PyObject* factory_tp_call(PyObject* cls, PyObject* args, PyObject* kwargs) {
    if (PyObject* own = own_call.find(Py_TYPE(cls)); own && keywords_bind_freely(kwargs))
        return frame::run_as(own, [&] { return factory_call(cls, args, kwargs, false); });
    PyObject* func = lookup_call(Py_TYPE(cls));
    if (!func) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable",
                         Py_TYPE(cls)->tp_name);
        return nullptr;
    }
    // Nothing has run since the lookup: `func` is still the metaclass's.
    if (!frame::is_impl(func, MCF_call) || !keywords_bind_freely(kwargs))
        return frame::call_slot_method(func, cls, args, kwargs);
    return frame::run_as(func, [&] { return factory_call(cls, args, kwargs, false); });
}

void body(frame::Body& b) {
    frame::ClassDef c(b, "MetaClassFactory", {reinterpret_cast<PyObject*>(&PyType_Type)},
                      kFactoryDoc);
    c.def({"__call__", {"cls", "*args", "**kwargs"}, MCF_call, kCallDoc});
    Ref cls = c.build();
    frame::install_slot(cls.get(), [](PyTypeObject* t) { t->tp_call = factory_tp_call; });
}

}  // namespace

TAVIK_MODULE(body, nullptr, false)
