// isinstance(value, ABC) for one abstract base class, answered from kept
// answers where the abstract base class itself would answer from its caches.
//
// The abstract base class caches every True answer for good and every False
// one until the next registration with any abstract base class (its cache
// token).  The answers found here are kept the same way, per exact type,
// along with the version tags of the class and of its metaclass (a replaced
// __instancecheck__, __subclasscheck__ or __subclasshook__, or its own
// _abc_impl, changes them), and reused only where the abstract base class
// would itself answer from its cache without running user code: for a type
// whose __class__ is object's own (the class reads value.__class__).  The
// private helpers that clear an abstract base class's caches are not watched.
//
//     frame::AbcAnswers mapping_answers;          // one per class, static
//     mapping_answers.init(mapping);               // at import
//     mapping_answers.isinstance(value, cls);      // cls: the name read now
#pragma once

#include "frame/frame.hpp"

#include <iterator>

namespace frame {

class AbcAnswers {
public:
    AbcAnswers() noexcept = default;
    AbcAnswers(const AbcAnswers&) = delete;
    AbcAnswers& operator=(const AbcAnswers&) = delete;

    // Remembers `abc` (held for the life of the process), abc.get_cache_token
    // and object.__class__.  Only the first call counts: an interpreter that
    // imports the module later asks its own classes the ordinary way.
    void init(PyObject* abc);

    // isinstance(value, cls).  For the remembered class, a kept answer is
    // reused at once: "is one" for good, "is not" while the cache token is
    // the very object it was found under (the built-in token function runs
    // no code, so the slot cannot change during the check).
    bool isinstance(PyObject* value, PyObject* cls) {
        if (cls != abc_ || !abc_) return frame::isinstance(value, cls);
        PyTypeObject* t = Py_TYPE(value);
        const Answer& e = answers_[slot(t)];
        if (current(e, t)) {
            if (e.is_instance) return true;
            if (token_impl_) {
                PyObject* token = token_impl_(token_self_, nullptr);
                if (!token) fail();
                bool same = token == e.token;
                if (!same && PyLong_CheckExact(token) && e.token && PyLong_CheckExact(e.token))
                    [[unlikely]]
                    same = PyObject_RichCompareBool(token, e.token, Py_EQ) == 1;
                Py_DECREF(token);
                if (same) return false;
            }
        }
        return find(value);
    }

private:
    struct Answer {
        PyTypeObject* type = nullptr;
        unsigned int type_tag = 0, abc_tag = 0, meta_tag = 0;
        PyTypeObject* meta = nullptr;
        PyObject* token = nullptr;  // owned; the cache token the answer was found under
        bool is_instance = false;
    };
    struct Key {
        PyTypeObject* type;
        unsigned int type_tag, abc_tag, meta_tag;
        PyTypeObject* meta;
        bool valid;
    };

    // The slot holding the answer for `t`, or the one to fill next.  A type's
    // answer lives in one slot only, and any eight types keep theirs side by
    // side: values of alternating types (levels and leaves) each find theirs
    // without evicting the others', whatever their addresses.
    unsigned slot(PyTypeObject* t) const noexcept {
        if (answers_[last_].type == t) return last_;
        for (unsigned i = 0; i < std::size(answers_); i++) {
            if (answers_[i].type == t) {
                last_ = i;
                return i;
            }
        }
        return next_;
    }

    // Whether the answer kept in `e` is for type `t` and was found under the
    // version tags `t`, the class and its metaclass carry now.  A kept tag is
    // never 0, so equal tags are valid ones.
    bool current(const Answer& e, PyTypeObject* t) const noexcept {
        auto* m = reinterpret_cast<PyTypeObject*>(abc_);
        return e.type == t && e.type_tag == type_tag(t) && e.abc_tag == type_tag(m) &&
               e.meta == Py_TYPE(m) && e.meta_tag == type_tag(e.meta);
    }

    Key key(PyTypeObject* t) const noexcept;
    Ref cache_token();
    bool plain_class_attribute(PyTypeObject* t) const;
    TAVIK_NOINLINE bool find(PyObject* value);

    PyObject* abc_ = nullptr;
    PyObject* token_func_ = nullptr;   // abc.get_cache_token
    PyCFunction token_impl_ = nullptr;  // its C function, when it is the built-in
    PyObject* token_self_ = nullptr;
    Answer answers_[8];
    mutable unsigned last_ = 0;
    unsigned next_ = 0;
};

}  // namespace frame
