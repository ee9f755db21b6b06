// Collection types of the catalogue core: thin names over the standard containers.
// Maps keep the "subscript inserts, lookup never inserts" rule: shared readers use Find/Contains.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace lum {

// An array that can be assigned by value; std::vector already copies element by element.
template <class T>
using CArrayEx = std::vector<T>;

// A map that can be assigned by value. Keys compare exactly (byte for byte); callers that want
// case-insensitive keys lower-case them before every insertion and lookup. operator[] inserts a
// value-initialised entry when the key is missing; readers shared between threads use Find.
template <class K, class V>
class CMapEx : public std::unordered_map<K, V> {
public:
    using std::unordered_map<K, V>::unordered_map;

    // Plain lookup that never inserts: null when the key is missing.
    const V* Find(const K& key) const {
        auto it = this->find(key);
        return it == this->end() ? nullptr : &it->second;
    }
    bool Contains(const K& key) const { return this->find(key) != this->end(); }
};

// A string array that sorts itself without regard to case (ASCII only); equal elements keep
// their relative order.
class CSortStringArray : public std::vector<std::string> {
public:
    using std::vector<std::string>::vector;

    void Sort();
};

}  // namespace lum
