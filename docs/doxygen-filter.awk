# Doxygen input filter: the headers comment in plain "//" lines, written for
# readers of the source. A block of them directly above a declaration becomes
# that declaration's documentation; the block above "#pragma once" describes
# the file; a comment after a member ("int x;  // ...") documents that member.
function flush(next_line,    i, as_file) {
    if (n == 0) return
    as_file = (next_line ~ /^#pragma once/)
    keep = (next_line ~ /^[[:space:]]*$/ || next_line ~ /^[[:space:]]*#/) && !as_file
    for (i = 1; i <= n; i++) {
        line = block[i]
        if (!keep) {
            if (as_file && i == 1) print "/// \\file"
            sub(/\/\//, "///", line)
        }
        print line
    }
    n = 0
}
/^[[:space:]]*\/\// { block[++n] = $0; next }
{
    flush($0)
    if ($0 ~ /[;{][[:space:]]+\/\/ / && $0 !~ /"/) sub(/[[:space:]]+\/\/ /, "  ///< ")
    print
}
END { flush("") }
