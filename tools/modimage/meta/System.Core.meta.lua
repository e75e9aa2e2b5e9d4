-- Reflection table of System.Core.dll.
return {
  module = "System.Core.dll",
  summary = "JSON text and queries over lists.",
  functions = {
    ["Json.encode"] = { params = { "value" }, returns = "string",
      doc = "JSON text; object keys sorted; Json.null for null; cycles, non-text keys and NaN are errors." },
    ["Json.decode"] = { params = { "text" }, returns = "any", doc = "The value of a JSON text; null becomes Json.null." },
    ["Linq.where"] = { params = { "list", "f" }, returns = "table", doc = "Items for which f holds." },
    ["Linq.select"] = { params = { "list", "f" }, returns = "table", doc = "f of each item." },
    ["Linq.first"] = { params = { "list", "f" }, returns = "any", doc = "The first item for which f holds (or the first item), or nil." },
    ["Linq.any"] = { params = { "list", "f" }, returns = "boolean", doc = "True when f holds for some item (or the list is not empty)." },
    ["Linq.all"] = { params = { "list", "f" }, returns = "boolean", doc = "True when f holds for every item." },
    ["Linq.sum"] = { params = { "list", "f" }, returns = "number", doc = "Sum of the items or of f of them." },
    ["Linq.orderBy"] = { params = { "list", "key" }, returns = "table", doc = "Sorted by key (stable)." },
  },
}
