// Two engines in two network namespaces (root only; skips otherwise).
