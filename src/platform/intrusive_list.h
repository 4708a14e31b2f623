#pragma once

// A doubly linked list threaded through its nodes' own `prev` and `next`
// members, for registrations that live on their owner's stack: linking and
// unlinking allocate nothing.

namespace kestrune::platform {

template <typename Node>
void listPushFront(Node*& head, Node& node) {
    node.prev = nullptr;
    node.next = head;
    if (head != nullptr) {
        head->prev = &node;
    }
    head = &node;
}

template <typename Node>
void listErase(Node*& head, Node& node) {
    if (node.prev != nullptr) {
        node.prev->next = node.next;
    } else {
        head = node.next;
    }
    if (node.next != nullptr) {
        node.next->prev = node.prev;
    }
    node.prev = node.next = nullptr;
}

} // namespace kestrune::platform
