-- Reflection table of System.dll.
return {
  module = "System.dll",
  summary = "Collections and events.",
  classes = {
    ["Collections.List"] = {
      doc = "A list with a count, bounds-checked access and removal.",
      methods = { "new(items)", "Add(v)", "Get(i)", "RemoveAt(i)", "Remove(v)", "Count()", "Clear()", "ToArray()" },
    },
    ["Collections.Queue"] = {
      doc = "First in, first out.",
      methods = { "new()", "Enqueue(v)", "Dequeue()", "Count()" },
    },
    ["Event"] = {
      doc = "Handlers run in the order added; changes during Invoke apply to the next Invoke.",
      methods = { "new()", "Add(fn)", "Remove(fn)", "Invoke(...)" },
    },
  },
}
