#ifndef NUVIK_ANY_H
#define NUVIK_ANY_H

// A value of one of a fixed set of types, the value type of IndexParams.
// Small types live inside the pointer-sized slot, big ones on the heap; one
// policy object per held type does the type-specific work.

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "defines.h"

namespace nuvik {
namespace anyimpl {

struct bad_any_cast : std::runtime_error {
    bad_any_cast() : std::runtime_error("Cannot convert 'any' value") {}
};

struct empty_any {};

inline std::ostream& operator<<(std::ostream& out, const empty_any&)
{
    out << "[empty_any]";
    return out;
}

struct base_any_policy {
    virtual void static_delete(void** x) = 0;
    virtual void copy_from_value(void const* src, void** dest) = 0;
    virtual void clone(void* const* src, void** dest) = 0;
    virtual void move(void* const* src, void** dest) = 0;
    virtual void* get_value(void** src) = 0;
    virtual ::size_t get_size() = 0;
    virtual const std::type_info& type() = 0;
    virtual void print(std::ostream& out, void* const* src) = 0;
};

template <typename T>
struct typed_base_any_policy : base_any_policy {
    virtual ::size_t get_size() { return sizeof(T); }
    virtual const std::type_info& type() { return typeid(T); }
};

template <typename T>
struct small_any_policy : typed_base_any_policy<T> {
    virtual void static_delete(void**) {}
    virtual void copy_from_value(void const* src, void** dest)
    {
        std::memcpy(dest, src, sizeof(T));
    }
    virtual void clone(void* const* src, void** dest) { *dest = *src; }
    virtual void move(void* const* src, void** dest) { *dest = *src; }
    virtual void* get_value(void** src) { return reinterpret_cast<void*>(src); }
    virtual void print(std::ostream& out, void* const* src)
    {
        out << *reinterpret_cast<T const*>(src);
    }
};

template <typename T>
struct big_any_policy : typed_base_any_policy<T> {
    virtual void static_delete(void** x)
    {
        if (*x) delete (*reinterpret_cast<T**>(x));
        *x = nullptr;
    }
    virtual void copy_from_value(void const* src, void** dest)
    {
        *dest = new T(*reinterpret_cast<T const*>(src));
    }
    virtual void clone(void* const* src, void** dest)
    {
        *dest = new T(**reinterpret_cast<T* const*>(src));
    }
    virtual void move(void* const* src, void** dest)
    {
        **reinterpret_cast<T**>(dest) = **reinterpret_cast<T* const*>(src);
    }
    virtual void* get_value(void** src) { return *src; }
    virtual void print(std::ostream& out, void* const* src)
    {
        out << *reinterpret_cast<T const*>(*src);
    }
};

// An empty any holds no object (its slot stays null): copying one copies
// nothing, and printing writes the marker text without touching the slot.
template <>
inline void big_any_policy<empty_any>::clone(void* const*, void** dest)
{
    *dest = nullptr;
}

template <>
inline void big_any_policy<empty_any>::move(void* const*, void**)
{
}

template <>
inline void big_any_policy<empty_any>::print(std::ostream& out, void* const*)
{
    out << "[empty_any]";
}

// Which family a type uses; the types named in params.h and here are the
// only ones ever stored.
template <typename T> struct choose_policy { typedef big_any_policy<T> type; };
template <> struct choose_policy<bool> { typedef small_any_policy<bool> type; };
template <> struct choose_policy<int> { typedef small_any_policy<int> type; };
template <> struct choose_policy<unsigned int> { typedef small_any_policy<unsigned int> type; };
template <> struct choose_policy<float> { typedef small_any_policy<float> type; };
template <> struct choose_policy<nuvik_algorithm_t> { typedef small_any_policy<nuvik_algorithm_t> type; };
template <> struct choose_policy<nuvik_centers_init_t> { typedef small_any_policy<nuvik_centers_init_t> type; };

template <typename T>
base_any_policy* get_policy()
{
    static typename choose_policy<T>::type policy;
    return &policy;
}

}  // namespace anyimpl

class any {
public:
    any() : policy(anyimpl::get_policy<anyimpl::empty_any>()), object(nullptr) {}

    template <typename T>
    any(const T& x) : policy(anyimpl::get_policy<anyimpl::empty_any>()), object(nullptr)
    {
        assign(x);
    }

    any(const char* x) : policy(anyimpl::get_policy<anyimpl::empty_any>()), object(nullptr)
    {
        assign(std::string(x));
    }

    any(const any& x) : policy(anyimpl::get_policy<anyimpl::empty_any>()), object(nullptr)
    {
        assign(x);
    }

    ~any() { policy->static_delete(&object); }

    any& assign(const any& x)
    {
        if (this == &x) return *this;
        void* fresh = nullptr;
        x.policy->clone(&x.object, &fresh);
        policy->static_delete(&object);
        policy = x.policy;
        object = fresh;
        return *this;
    }

    // The copy is made before the old value is released: x may be the value
    // this any holds (a = a.value_as<T>()), and a failed copy changes nothing.
    template <typename T>
    any& assign(const T& x)
    {
        anyimpl::base_any_policy* fresh_policy = anyimpl::get_policy<T>();
        void* fresh = nullptr;
        fresh_policy->copy_from_value(&x, &fresh);
        policy->static_delete(&object);
        policy = fresh_policy;
        object = fresh;
        return *this;
    }

    any& operator=(const any& x) { return assign(x); }

    template <typename T>
    any& operator=(const T& x) { return assign(x); }

    any& operator=(const char* x) { return assign(std::string(x)); }

    any& reset()
    {
        policy->static_delete(&object);
        policy = anyimpl::get_policy<anyimpl::empty_any>();
        object = nullptr;
        return *this;
    }

    bool empty() const { return policy == anyimpl::get_policy<anyimpl::empty_any>(); }

    const std::type_info& type() const { return policy->type(); }

    // Typed read; a held type other than T is refused, never converted.
    template <typename T>
    const T& value_as() const
    {
        if (policy->type() != typeid(T)) throw anyimpl::bad_any_cast();
        return *reinterpret_cast<T*>(policy->get_value(const_cast<void**>(&object)));
    }

    template <typename T>
    const T& cast() const { return value_as<T>(); }

    friend std::ostream& operator<<(std::ostream& out, const any& a)
    {
        a.policy->print(out, &a.object);
        return out;
    }

private:
    anyimpl::base_any_policy* policy;
    void* object;
};

}  // namespace nuvik

#endif
