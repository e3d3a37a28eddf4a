# Writes ONNX model folders of realistic width with random weights for the engine benchmark:
# the tensor names and shapes of the real exports, the layers reduced to dense stacks of the
# real width (so the figures bound the engines' own overhead from above: real models spend
# more time inside ONNX Runtime). make_bench_models.py OUTPUT_DIR
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = sys.argv[1]
F, I64, I32 = TensorProto.FLOAT, TensorProto.INT64, TensorProto.INT32
rng = np.random.default_rng(1)


def weight(name, *shape):
    return numpy_helper.from_array((rng.standard_normal(shape) / np.sqrt(shape[0])).astype(np.float32), name)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def value(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def save(folder, name, nodes, inputs, outputs, inits):
    os.makedirs(os.path.join(OUT, folder), exist_ok=True)
    model = helper.make_model(helper.make_graph(nodes, name, inputs, outputs, inits),
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, os.path.join(OUT, folder, name))


def dense_stack(src, out, width, layers, prefix):
    nodes, inits, cur = [], [], src
    for i in range(layers):
        w = "%s_w%d" % (prefix, i)
        inits.append(weight(w, width, width))
        nodes += [helper.make_node("MatMul", [cur, w], [w + "_m"]), helper.make_node("Relu", [w + "_m"], [w + "_r"])]
        cur = w + "_r"
    nodes.append(helper.make_node("Identity", [cur], [out]))
    return nodes, inits


def vocab(folder, pieces, blank=True):
    with open(os.path.join(OUT, folder, "vocab.txt"), "w") as f:
        for i in range(pieces):
            f.write("\u2581w%d %d\n" % (i, i))
        if blank:
            f.write("<blk> %d\n" % pieces)


# GigaAM: a stride-4 convolution to width 768, eight dense layers, 34 classes.
def gigaam():
    nodes, inits = dense_stack("x", "h", 768, 8, "g")
    nodes = [helper.make_node("Conv", ["features", "conv"], ["c"], strides=[4]),
             helper.make_node("Transpose", ["c"], ["x"], perm=[0, 2, 1])] + nodes + [
        helper.make_node("MatMul", ["h", "head"], ["logits"]),
        helper.make_node("LogSoftmax", ["logits"], ["log_probs"], axis=-1)]
    save("gigaam", "model.int8.onnx", nodes, [value("features", F, [1, 64, "T"]), value("feature_lengths", I64, [1])],
         [value("log_probs", F, [1, "t", 34])], inits + [weight("conv", 768, 64, 4), weight("head", 768, 34)])
    vocab("gigaam", 33)


# Parakeet: a strided-convolution front end (128 bands, 10 ms hop), a stride-8 encoder of
# width 1024 with eight dense layers, and a decoder-joint of width 640 over 8193 tokens
# plus 5 duration scores, with two [2, 1, 640] states.
def parakeet():
    save("parakeet", "nemo128.onnx", [
        helper.make_node("Unsqueeze", ["waveforms", "axis1"], ["w3"]),
        helper.make_node("Conv", ["w3", "stft"], ["features"], strides=[160]),
        helper.make_node("Div", ["waveforms_lens", "hop"], ["features_lens"])],
        [value("waveforms", F, [1, "n"]), value("waveforms_lens", I64, [1])],
        [value("features", F, [1, 128, "f"]), value("features_lens", I64, [1])],
        [const("axis1", np.array([1], dtype=np.int64)), weight("stft", 128, 1, 400),
         const("hop", np.array([160], dtype=np.int64))])
    nodes, inits = dense_stack("x", "h", 1024, 8, "p")
    save("parakeet", "encoder-model.int8.onnx", [
        helper.make_node("Conv", ["audio_signal", "sub"], ["c"], strides=[8]),
        helper.make_node("Transpose", ["c"], ["x"], perm=[0, 2, 1])] + nodes + [
        helper.make_node("Transpose", ["h"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Div", ["length", "eight"], ["encoded_lengths"])],
        [value("audio_signal", F, [1, 128, "f"]), value("length", I64, [1])],
        [value("outputs", F, [1, 1024, "t"]), value("encoded_lengths", I64, [1])],
        inits + [weight("sub", 1024, 128, 8), const("eight", np.array([8], dtype=np.int64))])
    bias = np.zeros(8198, dtype=np.float32)
    bias[8192] = 4.0  # most frames end in blank, as trained models do
    save("parakeet", "decoder_joint-model.int8.onnx", [
        helper.make_node("Reshape", ["encoder_outputs", "row"], ["e"]),
        helper.make_node("MatMul", ["e", "enc_proj"], ["ep"]),
        helper.make_node("Cast", ["targets"], ["t64"], to=I64),
        helper.make_node("Gather", ["embed", "t64"], ["emb3"]),
        helper.make_node("Reshape", ["emb3", "row640"], ["emb"]),
        helper.make_node("Gather", ["input_states_1", "zero"], ["s1"]),
        helper.make_node("Add", ["emb", "s1"], ["pre"]),
        helper.make_node("MatMul", ["pre", "pred"], ["pm"]),
        helper.make_node("Tanh", ["pm"], ["pt"]),
        helper.make_node("Add", ["ep", "pt"], ["j"]),
        helper.make_node("Relu", ["j"], ["jr"]),
        helper.make_node("MatMul", ["jr", "joint"], ["jm"]),
        helper.make_node("Add", ["jm", "bias"], ["jb"]),
        helper.make_node("Reshape", ["jb", "out4"], ["outputs"]),
        helper.make_node("Add", ["input_states_1", "pt"], ["output_states_1"]),
        helper.make_node("Identity", ["input_states_2"], ["output_states_2"])],
        [value("encoder_outputs", F, [1, 1024, 1]), value("targets", I32, [1, 1]), value("target_length", I32, [1]),
         value("input_states_1", F, [2, "b", 640]), value("input_states_2", F, [2, "b", 640])],
        [value("outputs", F, [1, 1, 1, 8198]), value("output_states_1", F, [2, "b", 640]),
         value("output_states_2", F, [2, "b", 640])],
        [const("row", np.array([1, 1024], dtype=np.int64)), weight("enc_proj", 1024, 640), weight("embed", 8193, 640),
         const("row640", np.array([1, 640], dtype=np.int64)), const("zero", np.array(0, dtype=np.int64)),
         weight("pred", 640, 640), weight("joint", 640, 8198), const("bias", bias),
         const("out4", np.array([1, 1, 1, 8198], dtype=np.int64))])
    vocab("parakeet", 8192)


# Cohere: an encoder of width 1024 (stride-320 convolution, four dense layers) giving cross
# keys and values [8, 1, 8, frames, 128]; a decoder with the fixed [8, 1, 8, 1024, 128] self
# caches, four dense layers of width 1024 and 16384 tokens.
def cohere():
    nodes, inits = dense_stack("x", "h", 1024, 4, "ce")
    save("cohere", "cohere-encoder.int8.onnx", [
        helper.make_node("Unsqueeze", ["audio", "axis1"], ["a3"]),
        helper.make_node("Conv", ["a3", "frontend"], ["c"], strides=[320]),
        helper.make_node("Transpose", ["c"], ["x"], perm=[0, 2, 1])] + nodes + [
        helper.make_node("Reshape", ["h", "heads"], ["h4"]),
        helper.make_node("Transpose", ["h4"], ["h5"], perm=[0, 2, 1, 3]),
        helper.make_node("Unsqueeze", ["h5", "axis0"], ["h6"]),
        helper.make_node("Expand", ["h6", "layers"], ["n_layer_cross_k"]),
        helper.make_node("Identity", ["n_layer_cross_k"], ["n_layer_cross_v"])],
        [value("audio", F, [1, "n"])],
        [value("n_layer_cross_k", F, [8, 1, 8, "t", 128]), value("n_layer_cross_v", F, [8, 1, 8, "t", 128])],
        inits + [const("axis1", np.array([1], dtype=np.int64)), weight("frontend", 1024, 1, 400),
                 const("heads", np.array([1, -1, 8, 128], dtype=np.int64)),
                 const("axis0", np.array([0], dtype=np.int64)),
                 const("layers", np.array([8, 1, 1, 1, 1], dtype=np.int64))])
    nodes, inits = dense_stack("e", "h", 1024, 4, "cd")
    save("cohere", "cohere-decoder.int8.onnx", [
        helper.make_node("Gather", ["embed", "tokens"], ["e"])] + nodes + [
        helper.make_node("MatMul", ["h", "head"], ["logits"]),
        helper.make_node("Identity", ["in_n_layer_self_k_cache"], ["out_n_layer_self_k_cache"]),
        helper.make_node("Identity", ["in_n_layer_self_v_cache"], ["out_n_layer_self_v_cache"])],
        [value("tokens", I64, [1, "n"]), value("in_n_layer_self_k_cache", F, [8, 1, 8, 1024, 128]),
         value("in_n_layer_self_v_cache", F, [8, 1, 8, 1024, 128]), value("n_layer_cross_k", F, [8, 1, 8, "t", 128]),
         value("n_layer_cross_v", F, [8, 1, 8, "t", 128]), value("offset", I64, [])],
        [value("logits", F, [1, "n", 16384]), value("out_n_layer_self_k_cache", F, [8, 1, 8, 1024, 128]),
         value("out_n_layer_self_v_cache", F, [8, 1, 8, 1024, 128])],
        inits + [weight("embed", 16384, 1024), weight("head", 1024, 16384)])
    specials = ["<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>",
                "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
    with open(os.path.join(OUT, "cohere", "tokens.txt"), "w") as f:
        for i in range(16384):
            f.write("%s %d\n" % (specials[i] if i < len(specials) else "\u2581w%d" % i, i))


gigaam()
parakeet()
cohere()
