// Kept answers of isinstance(value, ABC): see abcs.hpp.
#include "frame/abcs.hpp"

namespace frame {

namespace {
Name n_get_cache_token("get_cache_token");
}  // namespace

void AbcAnswers::init(PyObject* abc) {
    if (abc_) return;
    Ref module = own(PyImport_ImportModule("abc"));
    Ref token = getattr(module.get(), n_get_cache_token);
    if (!PyType_Check(abc)) return;
    // kept for the life of the process
    abc_ = Py_NewRef(abc);
    token_func_ = token.release();
    if (PyCFunction_Check(token_func_) && PyCFunction_GET_FLAGS(token_func_) == METH_NOARGS) {
        token_impl_ = PyCFunction_GET_FUNCTION(token_func_);
        token_self_ = PyCFunction_GET_SELF(token_func_);
    }
}

// abc.get_cache_token(): the built-in directly, anything else through a call.
Ref AbcAnswers::cache_token() {
    if (token_impl_) return own(token_impl_(token_self_, nullptr));
    return call(token_func_);
}

// The abstract base class reads value.__class__: for these types that is the
// type itself and runs no user code.
bool AbcAnswers::plain_class_attribute(PyTypeObject* t) const {
    return t == &PyDict_Type || class_is_type(t);
}

// The key an answer for type `t` is kept under.  An answer is only ever
// stored for a type whose __class__ is plain (checked when it is stored):
// the type's version tag, in the key, changes if that stops being so.
AbcAnswers::Key AbcAnswers::key(PyTypeObject* t) const noexcept {
    auto* m = reinterpret_cast<PyTypeObject*>(abc_);
    Key k{t, type_tag(t), type_tag(m), type_tag(Py_TYPE(m)), Py_TYPE(m), false};
    k.valid = k.type_tag && k.abc_tag && k.meta_tag;
    return k;
}

namespace {
bool same_token(PyObject* a, PyObject* b) {
    return a == b || check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1;
}
bool same_key(const auto& e, const auto& k) {
    return e.type == k.type && e.type_tag == k.type_tag && e.abc_tag == k.abc_tag &&
           e.meta == k.meta && e.meta_tag == k.meta_tag;
}
}  // namespace

// isinstance(value, ABC) found by the abstract base class, and kept when
// nothing it depends on changed meanwhile.
bool AbcAnswers::find(PyObject* value) {
    const Key k = key(Py_TYPE(value));
    Ref token;
    if (k.valid) {
        const Answer& found = answers_[slot(k.type)];
        if (same_key(found, k)) {
            if (found.is_instance) return true;
            // held: asking for the token may run code that reuses the slot
            Ref kept = Ref::borrow(found.token);
            token = cache_token();
            if (same_token(token.get(), kept.get())) return false;
        } else {
            token = cache_token();
        }
    }
    const bool answer = frame::isinstance(value, abc_);
    // Kept only if nothing it depends on changed while the check ran.
    if (k.valid) {
        const Key now = key(Py_TYPE(value));
        if (now.valid && same_key(now, k) && plain_class_attribute(k.type)) {
            unsigned i = slot(k.type);
            if (answers_[i].type != k.type) next_ = (i + 1) % std::size(answers_);
            Answer& s = answers_[i];
            s.type = k.type;
            s.type_tag = k.type_tag;
            s.abc_tag = k.abc_tag;
            s.meta_tag = k.meta_tag;
            s.meta = k.meta;
            Py_XSETREF(s.token, token.release());
            s.is_instance = answer;
        }
    }
    return answer;
}

}  // namespace frame
