#pragma once
// What searches and publications tell the party that started them.

#include <cstdint>

class Hash128;
class Node;
class Service;
class ServiceSearch;

class ResultCallback {
public:
    virtual ~ResultCallback() = default;
    // One entry found (copy what is kept).
    virtual void onResult(const Service& /*entry*/) {}
    // A node ended its answer: next and total as it sent them.
    virtual void gotResults(const ServiceSearch& /*search*/, const Node& /*node*/, uint32_t /*next*/,
                            uint32_t /*total*/) {}
    // The search is over.
    virtual void searchDone(const Hash128& /*target*/) {}
};

class PublishCallback {
public:
    virtual ~PublishCallback() = default;
    // A node stored the entry and holds count entries under its key; index
    // counts the acknowledgements of this publication from 0.
    virtual void onPublished(const Service& /*entry*/, uint32_t /*count*/, uint32_t /*index*/) {}
};
