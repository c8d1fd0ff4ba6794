// tavik.datastructures.logic: composable And/Or/Not tests over regular
// expressions, callables and nested tests, with a string form that reads back
// into objects through logic_str().
#include "frame/frame.hpp"

#include <vector>

using frame::Args;
using frame::Name;
using frame::Ref;

namespace {

const char kBaseLogicDoc[] =
    "BaseLogic Class\n"
    "\n"
    "Gathers the code the logic classes share: construction from expressions,\n"
    "the string form and equality.  It does no testing by itself; And, Or and\n"
    "Not each define their own test.";

const char kInitDoc[] =
    "Stores the expressions, in order.\n"
    "\n"
    "Args:\n"
    "    *expressions: each one a regular-expression string (compiled with\n"
    "        re.compile), or any callable, nested logic objects included.\n"
    "\n"
    "Raises:\n"
    "    TypeError: for an expression that is neither a string nor callable.";

const char kCallDoc[] =
    "Tests the items.  A plain BaseLogic has no test of its own and raises\n"
    "NotImplementedError.";

const char kStrDoc[] =
    "The constructor call that builds this object, for instance\n"
    "And('a.*', Or('b', 'c')); logic_str() turns it back into an equal object.";

const char kReprDoc[] = "ditto.";

const char kEqDoc[] =
    "Equal when both objects are of the very same class and hold equal\n"
    "expressions in the same order.";

const char kAndDoc[] =
    "Logical And\n"
    "\n"
    "True when all expressions are satisfied.  For a list of items, each\n"
    "expression must hold for one of the items.";

const char kOrDoc[] =
    "Logical Or\n"
    "\n"
    "True when one or more expressions hold for one of the items.";

const char kNotDoc[] =
    "Logical Not\n"
    "\n"
    "True only when no expression holds for any item.";

const char kLogicStrDoc[] =
    "Logic String Conversion\n"
    "\n"
    "Converts a string in logic form into logic objects; mostly used to parse\n"
    "command-line arguments.\n"
    "\n"
    "    >>> logic = logic_str(\"And('a', 'b')\")\n"
    "    >>> logic\n"
    "    And('a', 'b')\n"
    "    >>> logic('ab')\n"
    "    True\n"
    "\n"
    "The text is read, never run: it must be a call of a logic class (And, Or,\n"
    "Not, BaseLogic) with positional arguments that are string literals, the\n"
    "name string (the whole text itself) or other such calls.\n"
    "\n"
    "Args:\n"
    "    string: the logic string, as str() of a logic object gives it.\n"
    "\n"
    "Returns:\n"
    "    The logic object the string describes.\n"
    "\n"
    "Raises:\n"
    "    ValueError: for a text that is not a properly formatted logic string.\n";

Name n_re("re");
Name n_logging("logging");
Name n_getLogger("getLogger");
Name n_modname("__name__");
Name n_compile("compile");
Name n_expressions("expressions");
Name n_append("append");
Name n_pattern("pattern");
Name n_search("search");
Name n_BaseLogic("BaseLogic");
Name n_debug("__debug__");
Name n_type_error_fmt("Expression only accepts str and callable. Got: %s (%s)");
Name n_quoted_fmt("'%s'");
Name n_comma(", ");
Name n_bad_fmt("Not a properly formatted logic string: %s");
Name n_parse("parse");
Name n_Call("Call");
Name n_call("__call__");
Name n_Name("Name");
Name n_Constant("Constant");
Name n_body("body");
Name n_func("func");
Name n_id("id");
Name n_args("args");
Name n_keywords("keywords");
Name n_value("value");
Name n_string("string");
Name n_filename("<logic string>");
Name n_eval("eval");

// Walks a list the way a for loop does: a change to the list during the walk
// shows, and each element is owned while it is in use.
template <class F>
void for_each(PyObject* seq, F&& f) {
    if (PyList_CheckExact(seq)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); i++) {
            Ref item = Ref::borrow(PyList_GET_ITEM(seq, i));
            if (!f(item.get())) return;
        }
        return;
    }
    Ref it = frame::iter(seq);
    while (Ref item = frame::next(it.get()))
        if (!f(item.get())) return;
}

// ---------------------------------------------------------------------------
// BaseLogic

// re.compile, read as the module attribute it is while `re` is a module.
frame::ModuleAttr re_compile(n_compile);

// self.expressions, read where the instance keeps it when its class leaves
// the lookup to the instance (an expression called again and again, and the
// list appended to once for each argument); otherwise the ordinary read.
frame::PlainAttr expressions_attr(n_expressions);

Ref BaseLogic_init(Args a) {
    PyObject* self = a[0];
    Ref list = frame::own(PyList_New(0));
    frame::setattr(self, n_expressions, list.get());
    PyObject* args = a[1];
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); i++) {
        Ref obj = Ref::borrow(PyTuple_GET_ITEM(args, i));
        if (frame::isinstance(obj.get(), reinterpret_cast<PyObject*>(&PyUnicode_Type))) {
            Ref re = frame::global(n_re);
            Ref compile = re_compile.get(re.get());
            obj = frame::call(compile.get(), {obj.get()});
        } else if (!PyCallable_Check(obj.get())) {
            Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj.get())));
            Ref fmt_args = frame::own(PyTuple_Pack(2, obj.get(), type.get()));
            Ref msg = frame::format(n_type_error_fmt.get(), fmt_args.get());
            return frame::raise_returned(a, PyExc_TypeError, msg.get());
        }
        Ref exprs = expressions_attr.get(self);
        if (PyList_CheckExact(exprs.get()))
            frame::check(PyList_Append(exprs.get(), obj.get()));
        else
            frame::call_method(exprs.get(), n_append, {obj.get()});
    }
    return frame::none();
}

Ref BaseLogic_call(Args) { frame::raise_type(PyExc_NotImplementedError); }

// True when `text` between single quotes reads back as the same text: no
// quote, no backslash, no line break, no NUL and no lone surrogate (which
// no source text can hold).
bool quotable(PyObject* text) {
    if (compat::str_ready(text) < 0) frame::fail();
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\'' || c == '\\' || c == '\n' || c == '\r' || c == 0 ||
            (c >= 0xD800 && c <= 0xDFFF))
            return false;
    }
    return true;
}

Ref BaseLogic_str(Args a);
Ref BaseLogic_repr(Args a);

Name n_repr("__repr__");
Name n_str("__str__");
Name n_open("(");
Name n_close(")");
Name n_quote("'");
Name n_empty("");

// True when repr(o) is this module's __repr__, which is str(o) through this
// module's __str__: the string form can then be written out directly.
// Each lookup may run the __eq__ of a str-subclass key in a class namespace,
// which may replace the bases or the class of `o`: the method order being
// walked is held, and str() looks at the class `o` has after repr's lookup.
bool own_string_form(PyObject* o) {
    {
        PyTypeObject* t = Py_TYPE(o);
        Ref mro = Ref::borrow(compat::type_mro(t));
        if (!frame::is_impl(frame::mro_lookup(t, n_repr.get()), BaseLogic_repr)) return false;
    }
    PyTypeObject* t = Py_TYPE(o);
    Ref mro = Ref::borrow(compat::type_mro(t));
    return frame::is_impl(frame::mro_lookup(t, n_str.get()), BaseLogic_str);
}

void append(PyObject* pieces, PyObject* piece) { frame::check(PyList_Append(pieces, piece)); }

// Appends the string form of `self` to `pieces`: the class name, "(", the
// expressions joined by ", " and ")".  A callable expression shows as its
// repr, a pattern as its text in single quotes (or, when that would not read
// back as the same text, as a string literal that does).
void string_form(PyObject* self, PyObject* pieces) {
    const Py_ssize_t name_at = PyList_GET_SIZE(pieces);
    append(pieces, Py_None);  // the class name, filled in last
    append(pieces, n_open.get());
    Ref exprs = expressions_attr.get(self);
    bool first = true;
    for_each(exprs.get(), [&](PyObject* element) {
        if (!first) append(pieces, n_comma.get());
        first = false;
        if (PyCallable_Check(element)) {
            if (own_string_form(element)) {
                frame::RecursionGuard guard(" while getting the repr of an object");
                string_form(element, pieces);
            } else {
                Ref r = frame::repr(element);
                append(pieces, r.get());
            }
            return true;
        }
        Ref pattern = frame::getattr(element, n_pattern);
        if (PyUnicode_Check(pattern.get())) {
            Ref text = frame::str(pattern.get());
            if (quotable(text.get())) {
                append(pieces, n_quote.get());
                append(pieces, text.get());
                append(pieces, n_quote.get());
            } else {
                // The plain str literal, whatever the text's type says.
                Ref r = frame::own(PyUnicode_Type.tp_repr(text.get()));
                append(pieces, r.get());
            }
        } else {
            Ref args = frame::own(PyTuple_Pack(1, pattern.get()));
            Ref r = frame::format(n_quoted_fmt.get(), args.get());
            append(pieces, r.get());
        }
        return true;
    });
    append(pieces, n_close.get());
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    Ref name = frame::getattr(type.get(), n_modname);
    // Formatted with %s: anything but a plain str goes through its str().
    if (!PyUnicode_CheckExact(name.get())) name = frame::str(name.get());
    frame::check(PyList_SetItem(pieces, name_at, name.release()));
}

Ref BaseLogic_str(Args a) {
    Ref pieces = frame::own(PyList_New(0));
    string_form(a[0], pieces.get());
    return frame::own(PyUnicode_Join(n_empty.get(), pieces.get()));
}

Ref BaseLogic_repr(Args a) { return frame::str(a[0]); }

Ref BaseLogic_eq(Args a) {
    PyObject* self = a[0];
    PyObject* other = a[1];
    if (Py_TYPE(self) != Py_TYPE(other)) return frame::boolean(false);
    Ref mine = expressions_attr.get(self);
    Ref theirs = expressions_attr.get(other);
    return frame::own(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
}

// ---------------------------------------------------------------------------
// The tests

// True when the instances of `t` have a method `search` that nothing can
// change or hide: the type is immutable (so is an instance's class), its
// instances have no attribute dict and the attribute is a plain method.
// Looking it up then runs no code and cannot fail.
// The answer is kept per type (keyed on its version tag, as every type fact).
bool plain_search(PyTypeObject* t) {
    if (!PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE) ||
        t->tp_getattro != PyObject_GenericGetAttr || t->tp_dictoffset != 0)
        return false;
    static frame::TypeCache<bool> known;
    return known.get(t, [](PyTypeObject* type) {
        PyObject* m = frame::mro_lookup(type, n_search.get());
        return m && Py_TYPE(m) == &PyMethodDescr_Type;
    });
}

// The results of one expression for every item, kept until all are in: on
// the stack for the usual few items.  Released in the order they were made,
// as a list of them would be.
class Results {
public:
    explicit Results(Py_ssize_t n) : n_(0) {
        if (n > kInline) heap_.reserve(static_cast<size_t>(n - kInline));
    }
    ~Results() {
        for (Py_ssize_t i = 0; i < n_ && i < kInline; i++) inline_[i].reset();
    }
    Results(const Results&) = delete;
    Results& operator=(const Results&) = delete;
    void push_back(Ref r) {
        if (n_ < kInline)
            inline_[n_] = std::move(r);
        else
            heap_.push_back(std::move(r));
        n_++;
    }
    template <class F>
    bool any(F truth) const {
        for (Py_ssize_t i = 0; i < n_; i++)
            if (truth(i < kInline ? inline_[i].get()
                                  : heap_[static_cast<size_t>(i - kInline)].get()))
                return true;
        return false;
    }

private:
    static constexpr Py_ssize_t kInline = 8;
    Ref inline_[kInline];
    std::vector<Ref> heap_;
    Py_ssize_t n_;
};

// Whether one expression holds for the items.
bool satisfied(PyObject* expression, PyObject* items, PyObject* base) {
    if (frame::isinstance(expression, base)) {
        Ref r = frame::call_tuple(expression, items, nullptr);
        return frame::truthy(r.get());
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    if (n == 0) return false;
    // Every item is evaluated before the results are looked at.
    Results results(n);
    if (PyCallable_Check(expression)) {
        for (Py_ssize_t i = 0; i < n; i++)
            results.push_back(frame::call(expression, {PyTuple_GET_ITEM(items, i)}));
    } else if (plain_search(Py_TYPE(expression))) {
        // A compiled pattern: `search` is found, and is the same method, for
        // every item whatever str(item) does, so it is looked up by the call.
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref text = frame::str(PyTuple_GET_ITEM(items, i));
            PyObject* args[2] = {expression, text.get()};
            results.push_back(frame::own(PyObject_VectorcallMethod(
                n_search.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
        }
    } else {
        for (Py_ssize_t i = 0; i < n; i++) {
            Ref search = frame::getattr(expression, n_search);
            Ref text = frame::str(PyTuple_GET_ITEM(items, i));
            results.push_back(frame::call(search.get(), {text.get()}));
        }
    }
    return results.any([](PyObject* r) { return frame::truthy(r); });
}

enum class Mode { And, Or, Not };

template <Mode mode>
Ref logic_call(Args a) {
    PyObject* self = a[0];
    PyObject* items = a[1];
    Ref base = frame::global(n_BaseLogic);
    Ref exprs = expressions_attr.get(self);
    bool result = mode != Mode::Or;
    for_each(exprs.get(), [&](PyObject* expression) {
        bool ok = satisfied(expression, items, base.get());
        if (mode == Mode::And && !ok) return result = false;
        if (mode == Mode::Or && ok) return !(result = true);
        if (mode == Mode::Not && ok) return result = false;
        return true;
    });
    return frame::boolean(result);
}

// `expr(*items)` runs the class's tp_call.  The interpreter's generic slot
// looks __call__ up, then calls it with self put in front of the items,
// which the function binds into a new tuple for *items; this slot hands the
// call's own tuple of items to __call__'s body, as long as __call__ found on
// the type is still this module's function for the class (reassigning it
// on the class makes the interpreter install its generic slot again) and
// the call has no keywords, and otherwise does what the generic slot does.
// The call counts against the recursion limit, as the function's does.
// (The interpreter gives the three classes the same generic slot.)
ternaryfunc g_generic_call = nullptr;

template <Mode mode>
PyObject* logic_tp_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    static frame::OwnMethod own(n_call, logic_call<mode>);
    PyObject* func = own.find(Py_TYPE(self));
    if (!func || !PyTuple_CheckExact(args) || (kwargs && PyDict_GET_SIZE(kwargs)))
        return g_generic_call(self, args, kwargs);
    PyObject* slots[] = {self, args};
    return frame::run_as(func,
                         [&] { return logic_call<mode>(Args{frame::as_function(func), slots}); });
}

// ---------------------------------------------------------------------------
// logic_str

struct BadForm {};  // a text outside the accepted forms

struct Parser {
    PyObject* string;  // the input text, bound to the name `string`
    PyObject* call_type;
    PyObject* name_type;
    PyObject* constant_type;
    bool build;  // false: only check the forms; true: make the objects

    // The class a call names: a name the module namespace binds to a
    // BaseLogic subclass.
    Ref callee(PyObject* func) {
        if (Py_TYPE(func) != reinterpret_cast<PyTypeObject*>(name_type)) throw BadForm{};
        Ref id = frame::getattr(func, n_id);
        if (!PyUnicode_Check(id.get())) throw BadForm{};
        // `string` names the text itself, which is not a class.
        if (PyUnicode_Compare(id.get(), n_string.get()) == 0) throw BadForm{};
        PyObject* v = PyDict_GetItemWithError(frame::module_globals(), id.get());
        if (!v) {
            if (PyErr_Occurred()) frame::fail();
            throw BadForm{};
        }
        Ref cls = Ref::borrow(v);
        if (!PyType_Check(cls.get())) throw BadForm{};
        Ref base = frame::global(n_BaseLogic);
        if (!PyType_Check(base.get())) throw BadForm{};
        if (!frame::check(PyObject_IsSubclass(cls.get(), base.get()))) throw BadForm{};
        return cls;
    }

    // A str literal (adjacent, raw and escaped literals included); the
    // parser has already made its value.
    Ref literal(PyObject* node) {
        if (Py_TYPE(node) != reinterpret_cast<PyTypeObject*>(constant_type)) return Ref();
        Ref value = frame::getattr(node, n_value);
        if (!PyUnicode_CheckExact(value.get())) throw BadForm{};
        return value;
    }

    Ref call(PyObject* node) {
        if (Py_TYPE(node) != reinterpret_cast<PyTypeObject*>(call_type)) throw BadForm{};
        frame::RecursionGuard guard(" while reading a logic string");
        Ref func = frame::getattr(node, n_func);
        Ref cls = callee(func.get());
        Ref keywords = frame::getattr(node, n_keywords);
        if (frame::check_size(PyObject_Size(keywords.get())) != 0) throw BadForm{};
        Ref args = frame::getattr(node, n_args);
        Ref nodes = frame::own(PySequence_Tuple(args.get()));
        const Py_ssize_t n = PyTuple_GET_SIZE(nodes.get());
        // The values are kept here and the argument tuple is made only once
        // all are known: constructors of nested calls run in between, and
        // the cycle collector (gc.get_objects()) would show them a tuple
        // with empty slots.
        std::vector<Ref> values;
        values.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject* arg = PyTuple_GET_ITEM(nodes.get(), i);
            Ref value = literal(arg);
            if (!value) {
                if (Py_TYPE(arg) == reinterpret_cast<PyTypeObject*>(name_type)) {
                    Ref id = frame::getattr(arg, n_id);
                    if (!PyUnicode_Check(id.get()) ||
                        PyUnicode_Compare(id.get(), n_string.get()) != 0)
                        throw BadForm{};
                    value = Ref::borrow(string);
                } else {
                    value = call(arg);
                }
            }
            values.push_back(std::move(value));
        }
        if (!build) return frame::none();
        Ref tuple = frame::own(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; i++)
            PyTuple_SET_ITEM(tuple.get(), i, values[static_cast<size_t>(i)].release());
        return frame::call_tuple(cls.get(), tuple.get(), nullptr);
    }

    // The whole text: a call, or (at the top level only) a str literal.
    Ref top(PyObject* node) {
        if (Ref value = literal(node)) return value;
        return call(node);
    }
};

Ref read_logic(PyObject* string) {
    if (!PyUnicode_Check(string))
        frame::raisef(PyExc_TypeError, frame::Loc::current(),
                      "a logic string must be a str, not %.200s", Py_TYPE(string)->tp_name);
    // Leading blanks and tabs are allowed, as in eval().
    Py_ssize_t len = PyUnicode_GET_LENGTH(string), start = 0;
    while (start < len) {
        Py_UCS4 c = PyUnicode_ReadChar(string, start);
        if (c != ' ' && c != '\t') break;
        start++;
    }
    Ref text = frame::own(PyUnicode_Substring(string, start, len));
    Ref ast = frame::own(PyImport_ImportModule("ast"));
    Ref parse = frame::getattr(ast.get(), n_parse);
    Ref tree = frame::call(parse.get(), {text.get(), n_filename.get(), n_eval.get()});
    Ref body = frame::getattr(tree.get(), n_body);
    Ref call_type = frame::getattr(ast.get(), n_Call);
    Ref name_type = frame::getattr(ast.get(), n_Name);
    Ref constant_type = frame::getattr(ast.get(), n_Constant);
    Parser p{string, call_type.get(), name_type.get(), constant_type.get(), false};
    p.top(body.get());  // nothing is made unless the whole text is well formed
    p.build = true;
    return p.top(body.get());
}

Ref logic_str(Args a) {
    PyObject* string = a[0];
    try {
        try {
            Ref result = read_logic(string);
            if (frame::builtin(n_debug) == Py_True) {
                Ref base = frame::global(n_BaseLogic);
                if (!frame::isinstance(result.get(), base.get()))
                    frame::raise_type(PyExc_AssertionError);
            }
            return result;
        } catch (const frame::Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            frame::Caught caught;  // the error becomes the context of the ValueError
            Ref args = frame::own(PyTuple_Pack(1, string));
            Ref msg = frame::format(n_bad_fmt.get(), args.get());
            frame::raise(PyExc_ValueError, msg.get());
        }
    } catch (const BadForm&) {
        Ref args = frame::own(PyTuple_Pack(1, string));
        Ref msg = frame::format(n_bad_fmt.get(), args.get());
        frame::raise(PyExc_ValueError, msg.get());
    }
}

// ---------------------------------------------------------------------------

void body(frame::Body& b) {
    b.import("re");
    b.import("logging");
    {
        Ref all = frame::own(Py_BuildValue("[sss]", "And", "Or", "Not"));
        b.set("__all__", all.get());
    }
    {
        Ref logging = frame::global(n_logging);
        Ref name = frame::global(n_modname);
        Ref logger = frame::call_method(logging.get(), n_getLogger, {name.get()});
        b.set("logger", logger.get());
    }
    {
        frame::ClassDef c(b, "BaseLogic", {}, kBaseLogicDoc);
        c.def({"__init__", {"self", "*expressions"}, BaseLogic_init, kInitDoc});
        c.def({"__call__", {"self"}, BaseLogic_call, kCallDoc});
        c.def({"__str__", {"self"}, BaseLogic_str, kStrDoc});
        c.def({"__repr__", {"self"}, BaseLogic_repr, kReprDoc});
        c.def({"__eq__", {"self", "other"}, BaseLogic_eq, kEqDoc});
        c.build();
    }
    struct Sub {
        const char* name;
        const char* doc;
        frame::Impl impl;
        ternaryfunc call;
    };
    for (const Sub& s : {Sub{"And", kAndDoc, logic_call<Mode::And>, logic_tp_call<Mode::And>},
                         Sub{"Or", kOrDoc, logic_call<Mode::Or>, logic_tp_call<Mode::Or>},
                         Sub{"Not", kNotDoc, logic_call<Mode::Not>, logic_tp_call<Mode::Not>}}) {
        Ref base = frame::global(n_BaseLogic);
        frame::ClassDef c(b, s.name, {base.get()}, s.doc);
        c.def({"__call__", {"self", "*items"}, s.impl});
        Ref cls = c.build();
        frame::install_slot(cls.get(), [&](PyTypeObject* t) {
            g_generic_call = t->tp_call;
            t->tp_call = s.call;
        });
    }
    Ref fn = b.def({"logic_str", {"string"}, logic_str, kLogicStrDoc});
    frame::builtin(n_debug);
    Ref test = frame::own(PyDict_New());
    frame::check(PyDict_SetItemString(test.get(), "logic_str (line 177)",
                                      reinterpret_cast<frame::Function*>(fn.get())->doc));
    b.set_test(test.get());
}

}  // namespace

TAVIK_MODULE(body, nullptr, false)
