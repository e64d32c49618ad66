# The shape of the API document, one fact a line: its top-level members, the tags, every
# operation (path, method, operation id, tags), the component names, and every `required` list
# of the components (of an all-of or one-of member and of a list envelope's items too, named by
# their place).
"members \(keys_unsorted | join(","))",
"openapi \(.openapi)",
"tags \([.tags[].name] | join(","))",
(.paths | to_entries[] | .key as $path | .value | to_entries[]
  | "operation \($path) \(.key) \(.value.operationId) \(.value.tags | join(","))"),
"components \(.components | keys_unsorted | join(","))",
(.components.schemas | keys_unsorted[] | "schema \(.)"),
(.components.schemas | to_entries[] | .key as $name | .value
  | (select(has("required")) | "required \($name) \(.required | join(","))"),
    (["allOf", "oneOf"][] as $kind | (.[$kind] // []) | to_entries[]
      | select(.value | has("required"))
      | "required \($name).\($kind)[\(.key)] \(.value.required | join(","))"),
    (.properties // {} | to_entries[] | select(.value | type == "object" and has("items"))
      | .key as $prop | .value.items | select(type == "object" and has("required"))
      | "required \($name).\($prop).items \(.required | join(","))"))
