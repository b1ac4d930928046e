#pragma once
// The visitor of the keyed hash tables' forEach.

class ElementFunctor {
public:
    // Called once per stored value with the argument given to forEach.
    // Returning false removes the value from its entry; the visitor may
    // delete the value itself before it answers false.
    virtual bool visit(void* value, void* argument) = 0;
    virtual ~ElementFunctor() = default;
};
