# Writes metadata_identity.onnx: an Identity graph whose custom metadata exercises the
# metadata readers. Run with Debian's python3-onnx: /usr/bin/python3 make_metadata_model.py
import onnx
from onnx import TensorProto, helper

x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n"])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n"])
graph = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "identity", [x], [y])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
for key, value in {
    "plus": "+7", "minus": "-3", "space": " 5", "big": "2147483648", "small": "-2147483649",
    "word": "abc", "empty": "", "floats": "1, 2.5", "trailing": "1,2,", "bad_float": "1,x",
    "unicode_space": "\u00a03.5\u3000",
}.items():
    entry = model.metadata_props.add()
    entry.key, entry.value = key, value
onnx.save(model, "metadata_identity.onnx")
