// tavik.datastructures.typefield: read-only, class-level computed attributes.
#include "frame/frame.hpp"

using frame::Args;
using frame::Name;
using frame::Ref;

namespace {

const char kDescriptorDoc[] =
    "A descriptor that gives classes properties of their own.\n"
    "\n"
    "The decorated function is called with the class through which the\n"
    "attribute is read (the class itself, or the subclass it is read on, also\n"
    "when read on an instance), so subclasses inherit the property and may\n"
    "override it.  It adds read-only class properties: there is no setter.\n"
    "Use it as a decorator:\n"
    "\n"
    "    >>> class Shape:\n"
    "    ...     @typefield\n"
    "    ...     def kind(cls):\n"
    "    ...         return cls.__name__.lower()\n"
    "    >>> class Square(Shape):\n"
    "    ...     pass\n"
    "    >>> Shape.kind, Square.kind, Square().kind\n"
    "    ('shape', 'square', 'square')\n";

Name n_func("func");
Name n_get("__get__");

Ref TFD_init(Args a) {
    frame::setattr(a[0], n_func, a[1]);
    return frame::none();
}

// descriptor.func, read from the descriptor's dictionary where its class
// leaves the lookup to it (a class attribute of that name, or a lookup of the
// class's own, makes it the ordinary read).
frame::PlainAttr func_attr(n_func);

Ref TFD_get(Args a) {
    Ref func = func_attr.get(a[0]);
    return frame::call(func.get(), {a[2]});
}

// ---------------------------------------------------------------------------
// Reading a decorated attribute runs the descriptor type's tp_descr_get.  The
// interpreter's generic slot looks up __get__ and calls it through a
// variadic call; this slot runs the body of __get__ directly, as long as
// __get__ is still this module's function (reassigning it makes the
// interpreter install its generic slot again), and otherwise does what the
// generic slot does.

// `__get__` as found in the method order of `t` (borrowed, or nullptr).
PyObject* lookup_get(PyTypeObject* t) { return frame::mro_lookup_raw(t, n_get.get()); }

// __get__ when it is this module's function, from the type cache.
frame::OwnMethod own_get(n_get, TFD_get);

PyObject* typefield_descr_get(PyObject* self, PyObject* obj, PyObject* type) {
    if (!obj) obj = Py_None;
    if (!type) type = Py_None;
    if (PyObject* own = own_get.find(Py_TYPE(self)))
        return frame::call_function_raw(own, {self, obj, type});  // holds own for the call
    PyObject* func = lookup_get(Py_TYPE(self));
    if (!func) return PyErr_Occurred() ? nullptr : Py_NewRef(self);
    // Nothing has run since the lookup: `func` is still the type's.
    if (frame::is_impl(func, TFD_get)) return frame::call_function_raw(func, {self, obj, type});
    // The interpreter's own slot calls __get__ unbound, self first.
    Ref hold = Ref::borrow(func);
    return PyObject_CallFunctionObjArgs(func, self, obj, type, nullptr);
}

void body(frame::Body& b) {
    frame::ClassDef c(b, "TypeFieldDescriptor", {reinterpret_cast<PyObject*>(&PyBaseObject_Type)},
                      kDescriptorDoc);
    c.def({"__init__", {"self", "func"}, TFD_init});
    c.def({"__get__", {"self", "obj", "owner"}, TFD_get});
    Ref cls = c.build();
    frame::install_slot(cls.get(),
                        [](PyTypeObject* t) { t->tp_descr_get = typefield_descr_get; });
    b.set("typefield", cls.get());
}

}  // namespace

TAVIK_MODULE(body, nullptr, false)
