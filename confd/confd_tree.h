// confd_tree: the command tree built from the command-semantics file and the
// matching of a command's words against it. The tree knows handler entries
// only by their number in the handler table; what they do lives in confd.cpp
// and the handler families.
#pragma once

#include <stddef.h>
#include <stdio.h>

#define CMD_KEYWORD_MAX 19   // characters of one keyword
#define CMD_ALTERNATIVES_MAX 11

struct cmd_node {
  cmd_node *next = nullptr;         // next node on the same level, in insertion order
  cmd_node *first_child = nullptr;  // may be shared by several alternatives
  int handler = -1;                 // handler-table entry, -1 for none
  bool prefix = false;              // written in brackets: matches words beginning with keyword
  char keyword[CMD_KEYWORD_MAX + 1] = {0};
  unsigned char record_key = 0;     // words that identify the command in the running configuration
};

// Owns every node of one tree (shared child lists make the tree a graph, so
// the nodes are kept in one list and freed together).
struct cmd_tree {
  cmd_node *root = nullptr;
  cmd_node **all = nullptr;   // every node made, for freeing
  size_t count = 0, capacity = 0;
  int bound = 0;              // handler entries bound so far (non-comment lines)
};

// Builds the tree from the lines of in (NULL: an empty tree). Reading stops
// at a line without a comma; a bracket without its closing bracket or an
// alternatives word without ')' discards the whole tree (root only) and stops.
// handler_count caps the entries bound (a further line binds nothing).
void cmd_tree_build(cmd_tree *tree, FILE *in, int handler_count);
int cmd_tree_load(cmd_tree *tree, const char *path, int handler_count);  // 0, or -1 when missing
void cmd_tree_free(cmd_tree *tree);

// The deepest node with a handler along the path of first matches of
// words[0..count-1] below the root; NULL when none. No backtracking.
const cmd_node *cmd_tree_match(const cmd_tree *tree, const char *const *words, int count);
