#pragma once
// HashSpan: a read-only view of one of a file record's hash arrays (part
// hashes or crumb hashes), valid until the record's hash set changes. It
// reads like the vector it stands for: size, indexing, iteration, comparison
// with another span or a vector, and conversion into a vector.

#include <algorithm>
#include <cstddef>
#include <vector>

template <typename T>
class HashSpan {
public:
    using value_type = T;
    using const_iterator = const T*;
    using iterator = const T*;

    HashSpan() = default;
    HashSpan(const T* data, size_t size) : data_(data), size_(size) {}

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T* data() const { return data_; }
    const T& operator[](size_t i) const { return data_[i]; }
    const T& front() const { return data_[0]; }
    const T& back() const { return data_[size_ - 1]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    operator std::vector<T>() const { return std::vector<T>(begin(), end()); }

    friend bool operator==(const HashSpan& a, const HashSpan& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
    friend bool operator==(const HashSpan& a, const std::vector<T>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    const T* data_ = nullptr;
    size_t size_ = 0;
};
