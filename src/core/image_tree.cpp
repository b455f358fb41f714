#include "core/image_tree.h"

namespace talvane {

void dir_node::push_entry(file_node* e) {
    e->next = entries;
    entries = e;
    auto [it, fresh] = entry_index.try_emplace(e->name, e);
    if (!fresh) {
        it->second = e;   // head of the list is the first match
        ++repeated_names;
    }
}

void dir_node::append_child(dir_node* d) {
    d->next = nullptr;
    if (last_child)
        last_child->next = d;
    else
        first_child = d;
    last_child = d;
    child_index.try_emplace(d->leaf_name, d);   // an earlier child keeps the match
}

void dir_node::reindex_entries() {
    entry_index.clear();
    repeated_names = 0;
    for (file_node* e = entries; e; e = e->next)
        if (!entry_index.try_emplace(e->name, e).second) ++repeated_names;
}

void dir_node::reindex_children() {
    child_index.clear();
    last_child = nullptr;
    for (dir_node* d = first_child; d; d = d->next) {
        child_index.try_emplace(d->leaf_name, d);
        last_child = d;
    }
}

dir_node* dir_node::find_child(const std::string& leaf) const {
    auto it = child_index.find(leaf);
    return it == child_index.end() ? nullptr : it->second;
}

file_node* dir_node::find_entry(const std::string& name) const {
    auto it = entry_index.find(name);
    return it == entry_index.end() ? nullptr : it->second;
}

}  // namespace talvane
