# Writes ONNX model folders of realistic size with random weights for the engine benchmark: the
# tensor names and shapes of the real exports, the encoders built to the work of the real ones
# (attention or conformer blocks of the real width and depth, one set of weights shared by the
# blocks of a stack), the lighter parts reduced to dense layers of the real width (so the
# figures bound the engines' own overhead from above: real models spend more time inside ONNX
# Runtime). make_bench_models.py OUTPUT_DIR
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = sys.argv[1]
F, I64, I32, BOOL = TensorProto.FLOAT, TensorProto.INT64, TensorProto.INT32, TensorProto.BOOL
rng = np.random.default_rng(1)


def weight(name, *shape):
    return numpy_helper.from_array(rng.standard_normal(shape, dtype=np.float32) / np.float32(np.sqrt(shape[0])), name)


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


# GigaAM: 64-band features through a stride-4 convolution to width 768 (25 frames a second, as
# the real model's subsampling gives), sixteen conformer blocks of width 768 (16 heads,
# feed-forward 3072, kernel 31: the work of the real encoder's 220M-odd parameters) and 34
# classes. Blank wins three frames in four and the fourth cycles through the letters, about six
# a second.
def gigaam():
    g = Graph("g")
    x = g.op("Transpose", [g.op("Conv", ["features", g.weight(768, 64, 4)], strides=[4])], perm=[0, 2, 1])
    scores = g.op("MatMul", [conformer_stack(g, x, 768, 16, 31, 16), g.weight(768, 34)])
    frame = g.op("Range", [g.const(np.int64(0)), dim(g, scores, 1), g.const(np.int64(1))])
    speaking = g.op("Equal", [g.op("Mod", [frame, g.const(np.int64(4))]), g.const(np.int64(0))])
    letter = g.op("Mod", [g.op("Div", [frame, g.const(np.int64(4))]), g.const(np.int64(33))])
    token = g.op("Where", [speaking, letter, g.const(np.int64(33))])
    steered = g.op("OneHot", [token, g.const(np.int64(34)), g.const(np.array([0, 30], np.float32))], axis=-1)
    g.op("LogSoftmax", [g.op("Add", [scores, g.op("Unsqueeze", [steered, g.i64(0)])])], out="log_probs", axis=-1)
    save_graph("gigaam", "model.int8.onnx", g, [value("features", F, [1, 64, "T"]), value("feature_lengths", I64, [1])],
               [value("log_probs", F, [1, "t", 34])])
    vocab("gigaam", 33)


# Parakeet: a strided-convolution front end (128 bands, 10 ms hop), a stride-8 encoder of 24
# conformer blocks of width 1024 (8 heads, feed-forward 4096, kernel 9: the work of the real
# encoder's 600M-odd parameters), and a decoder-joint of width 640 over 8193 tokens
# plus 5 duration scores, with two [2, 1, 640] states. Channel 0 of each encoder frame carries
# its index and the second state counts the symbols kept, so the decoder-joint emits a symbol
# of a designed chain whenever fewer than one per four frames came out (as speech does, about
# three a second), and blank otherwise.
PK_VOCAB = 8192


def parakeet():
    save("parakeet", "nemo128.onnx", [
        helper.make_node("Unsqueeze", ["waveforms", "axis1"], ["w3"]),
        helper.make_node("Conv", ["w3", "stft"], ["features"], strides=[160]),
        helper.make_node("Div", ["waveforms_lens", "hop"], ["features_lens"])],
        [value("waveforms", F, [1, "n"]), value("waveforms_lens", I64, [1])],
        [value("features", F, [1, 128, "f"]), value("features_lens", I64, [1])],
        [const("axis1", np.array([1], dtype=np.int64)), weight("stft", 128, 1, 400),
         const("hop", np.array([160], dtype=np.int64))])
    g = Graph("pe")
    x = g.op("Transpose", [g.op("Conv", ["audio_signal", g.weight(1024, 128, 8)], strides=[8])], perm=[0, 2, 1])
    h = g.op("Transpose", [conformer_stack(g, x, 1024, 8, 9, 24)], perm=[0, 2, 1])
    frame = g.op("Cast", [g.op("Range", [g.const(np.int64(0)), dim(g, h, 2), g.const(np.int64(1))])], to=F)
    first = np.zeros((1, 1024, 1), np.float32)
    first[0, 0, 0] = 1
    indexed = g.op("Mul", [g.op("Unsqueeze", [frame, g.i64(0, 1)]), g.const(first)])
    g.op("Add", [g.op("Mul", [h, g.const(1 - first)]), indexed], out="outputs")
    g.op("Div", ["length", g.i64(8)], out="encoded_lengths")
    save_graph("parakeet", "encoder-model.int8.onnx", g,
               [value("audio_signal", F, [1, 128, "f"]), value("length", I64, [1])],
               [value("outputs", F, [1, 1024, "t"]), value("encoded_lengths", I64, [1])])

    g = Graph("pd")
    bias = np.zeros(PK_VOCAB + 6, dtype=np.float32)
    bias[PK_VOCAB] = 8.0  # blank wins unless the chain is steered in
    first = lambda x: g.op("Reshape", [g.op("Slice", [x, g.i64(0, 0, 0), g.i64(1, 1, 1)]), g.i64()])
    projection = weight(g.name(), 1024, 640)
    projection.CopyFrom(numpy_helper.from_array(
        np.concatenate([np.zeros((1, 640), np.float32), numpy_helper.to_array(projection)[1:]]), projection.name))
    g.inits.append(projection)  # channel 0 (the frame index) does not reach the scores
    e = g.op("MatMul", [g.op("Reshape", ["encoder_outputs", g.i64(1, 1024)]), projection.name])
    embedded = g.op("Reshape", [g.op("Gather", [g.weight(PK_VOCAB + 1, 640), g.op("Cast", ["targets"], to=I64)]),
                                g.i64(1, 640)])
    predicted = g.op("Tanh", [g.op("MatMul", [g.op("Add", [embedded, g.op("Gather", ["input_states_1",
                                                                                  g.const(np.int64(0))])]),
                                              g.weight(640, 640)])])
    joint = g.op("MatMul", [g.op("Relu", [g.op("Add", [e, predicted])]), g.weight(640, PK_VOCAB + 6)])
    scores = g.op("Add", [joint, g.const(bias)])
    kept = first("input_states_2")
    behind = g.op("Less", [g.op("Mul", [kept, g.const(np.float32(4))]), first("encoder_outputs")])
    chain = designed_chain(400, PK_VOCAB, 0, PK_VOCAB, 512)
    steered = steer(g, scores, chain, g.op("Cast", [kept], to=I64), PK_VOCAB + 6)
    mixed = g.op("Where", [behind, steered, scores])
    g.op("Reshape", [mixed, g.i64(1, 1, 1, PK_VOCAB + 6)], out="outputs")
    g.op("Add", ["input_states_1", predicted], out="output_states_1")
    g.op("Add", ["input_states_2", g.const(np.float32(1))], out="output_states_2")
    save_graph("parakeet", "decoder_joint-model.int8.onnx", g,
               [value("encoder_outputs", F, [1, 1024, 1]), value("targets", I32, [1, 1]),
                value("target_length", I32, [1]), value("input_states_1", F, [2, "b", 640]),
                value("input_states_2", F, [2, "b", 640])],
               [value("outputs", F, [1, 1, 1, PK_VOCAB + 6]), value("output_states_1", F, [2, "b", 640]),
                value("output_states_2", F, [2, "b", 640])])
    vocab("parakeet", PK_VOCAB)


# Cohere: an encoder over raw samples, a stride-1280 convolution to 80 ms frames of width
# CO_WIDTH, then CO_BLOCKS conformer blocks (10 heads, feed-forward 4 x CO_WIDTH, kernel 9) and
# a projection to the cross keys and values [8, 1, 8, frames, 128]: the real encoder's geometry
# is not published with the export, so its work is estimated from the file, whose 1.7 GB of
# int8 weights are mostly the encoder's (about 1.5B parameters); a decoder with the fixed
# [8, 1, 8, 1024, 128] self caches, four dense layers of width 1024 and 16384 tokens.
CO_WIDTH, CO_BLOCKS = 1280, 40


def cohere():
    g = Graph("ce")
    frames = g.op("Conv", [g.op("Unsqueeze", ["audio", g.i64(1)]), g.weight(CO_WIDTH, 1, 1280)], strides=[1280])
    h = conformer_stack(g, g.op("Transpose", [frames], perm=[0, 2, 1]), CO_WIDTH, 10, 9, CO_BLOCKS)
    h = g.op("Transpose", [g.op("Reshape", [g.op("MatMul", [h, g.weight(CO_WIDTH, 1024)]), g.i64(1, -1, 8, 128)])],
             perm=[0, 2, 1, 3])
    g.op("Expand", [g.op("Unsqueeze", [h, g.i64(0)]), g.i64(8, 1, 1, 1, 1)], out="n_layer_cross_k")
    g.op("Identity", ["n_layer_cross_k"], out="n_layer_cross_v")
    save_graph("cohere", "cohere-encoder.int8.onnx", g, [value("audio", F, [1, "n"])],
               [value("n_layer_cross_k", F, [8, 1, 8, "t", 128]), value("n_layer_cross_v", F, [8, 1, 8, "t", 128])])
    nodes, inits = dense_stack("e", "h", 1024, 4, "cd")
    # Held to a short chain: every step copies both fixed caches (64 MB), which dominates the run.
    g = Graph("cs")
    g.op("Identity", [steer(g, "raw_logits", designed_chain(30, 16384, 9, 0, 1100), "offset", 16384)], out="logits")
    save("cohere", "cohere-decoder.int8.onnx", [
        helper.make_node("Gather", ["embed", "tokens"], ["e"])] + nodes + [
        helper.make_node("MatMul", ["h", "head"], ["raw_logits"])] + g.nodes + [
        helper.make_node("Identity", ["in_n_layer_self_k_cache"], ["out_n_layer_self_k_cache"]),
        helper.make_node("Identity", ["in_n_layer_self_v_cache"], ["out_n_layer_self_v_cache"])],
        [value("tokens", I64, [1, "n"]), value("in_n_layer_self_k_cache", F, [8, 1, 8, 1024, 128]),
         value("in_n_layer_self_v_cache", F, [8, 1, 8, 1024, 128]), value("n_layer_cross_k", F, [8, 1, 8, "t", 128]),
         value("n_layer_cross_v", F, [8, 1, 8, "t", 128]), value("offset", I64, [])],
        [value("logits", F, [1, "n", 16384]), value("out_n_layer_self_k_cache", F, [8, 1, 8, 1024, 128]),
         value("out_n_layer_self_v_cache", F, [8, 1, 8, 1024, 128])],
        inits + g.inits + [weight("embed", 16384, 1024), weight("head", 1024, 16384)])
    specials = ["<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>",
                "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
    with open(os.path.join(OUT, "cohere", "tokens.txt"), "w") as f:
        for i in range(16384):
            f.write("%s %d\n" % (specials[i] if i < len(specials) else "\u2581w%d" % i, i))


# ---------------------------------------------------------------------------------------------
# Graph building for the attention-style models below.


class Graph:
    """Nodes and initializers under generated names; `prefix` keeps subgraph names apart."""

    def __init__(self, prefix):
        self.prefix, self.nodes, self.inits, self.count = prefix, [], [], 0

    def name(self):
        self.count += 1
        return "%s%d" % (self.prefix, self.count)

    def op(self, op_type, inputs, out=None, **attrs):
        out = out or self.name()
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def ops(self, op_type, inputs, count, **attrs):
        outs = [self.name() for _ in range(count)]
        self.nodes.append(helper.make_node(op_type, inputs, outs, **attrs))
        return outs

    def const(self, array):
        name = self.name()
        self.inits.append(const(name, array))
        return name

    def i64(self, *values):
        return self.const(np.array(values, dtype=np.int64))

    def weight(self, *shape):
        name = self.name()
        self.inits.append(weight(name, *shape))
        return name


def layer_norm(g, x, width):
    return g.op("LayerNormalization", [x, g.const(np.ones(width, np.float32)), g.const(np.zeros(width, np.float32))],
                axis=-1)


class EncoderWeights:
    """One set of block weights, shared by every block of a stack: the files stay small while
    each block does the work of its own."""

    def __init__(self, g, width, ffn):
        self.width = width
        self.qkv, self.out = g.weight(width, 3 * width), g.weight(width, width)
        self.up, self.down = g.weight(width, ffn), g.weight(ffn, width)
        self.split = g.i64(width, width, width)
        self.scale = g.const(np.float32(1 / np.sqrt(width)))


def encoder_block(g, x, w):
    """Pre-norm self-attention over all frames and a ReLU feed-forward, both residual."""
    n = layer_norm(g, x, w.width)
    q, k, v = g.ops("Split", [g.op("MatMul", [n, w.qkv]), w.split], 3, axis=-1)
    scores = g.op("Mul", [g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 2, 1])]), w.scale])
    attended = g.op("MatMul", [g.op("Softmax", [scores], axis=-1), v])
    x = g.op("Add", [x, g.op("MatMul", [attended, w.out])])
    n = layer_norm(g, x, w.width)
    return g.op("Add", [x, g.op("MatMul", [g.op("Relu", [g.op("MatMul", [n, w.up])]), w.down])])


def encoder_stack(g, x, width, ffn, blocks):
    w = EncoderWeights(g, width, ffn)
    for _ in range(blocks):
        x = encoder_block(g, x, w)
    return layer_norm(g, x, width)


class ConformerWeights:
    """One set of conformer-block weights, shared by every block of a stack (as EncoderWeights)."""

    def __init__(self, g, width, heads, kernel):
        self.width, self.heads, self.kernel = width, heads, kernel
        self.feed_forwards = [(g.weight(width, 4 * width), g.weight(4 * width, width)) for _ in range(2)]
        self.qkv, self.out = g.weight(width, 3 * width), g.weight(width, width)
        self.split = g.i64(width, width, width)
        self.scale = g.const(np.float32(1 / np.sqrt(width // heads)))
        self.expand, self.gate_split = g.weight(width, 2 * width), g.i64(width, width)
        self.depthwise, self.project = g.weight(width, 1, kernel), g.weight(width, width)
        self.half = g.const(np.float32(0.5))


def swish(g, x):
    return g.op("Mul", [x, g.op("Sigmoid", [x])])


def conformer_block(g, x, w):
    """Half-step feed-forward, multi-head self-attention over all frames, the convolution module
    (pointwise to twice the width, gate, depthwise over time, swish, pointwise back), a second
    half-step feed-forward, each residual, then a norm: the work of a real conformer block."""

    def half_feed_forward(x, up, down):
        h = g.op("MatMul", [swish(g, g.op("MatMul", [layer_norm(g, x, w.width), up])), down])
        return g.op("Add", [x, g.op("Mul", [h, w.half])])

    x = half_feed_forward(x, *w.feed_forwards[0])
    q, k, v = (heads(g, t, w.heads, w.width // w.heads)
               for t in g.ops("Split", [g.op("MatMul", [layer_norm(g, x, w.width), w.qkv]), w.split], 3, axis=-1))
    x = g.op("Add", [x, g.op("MatMul", [merge_heads(g, attend_heads(g, q, k, v, w.scale), w.width), w.out])])
    a, b = g.ops("Split", [g.op("MatMul", [layer_norm(g, x, w.width), w.expand]), w.gate_split], 2, axis=-1)
    gated = g.op("Transpose", [g.op("Mul", [a, g.op("Sigmoid", [b])])], perm=[0, 2, 1])
    mixed = g.op("Conv", [gated, w.depthwise], group=w.width, pads=[w.kernel // 2, w.kernel // 2])
    mixed = g.op("Transpose", [swish(g, mixed)], perm=[0, 2, 1])
    x = g.op("Add", [x, g.op("MatMul", [mixed, w.project])])
    return layer_norm(g, half_feed_forward(x, *w.feed_forwards[1]), w.width)


def conformer_stack(g, x, width, heads, kernel, blocks):
    w = ConformerWeights(g, width, heads, kernel)
    for _ in range(blocks):
        x = conformer_block(g, x, w)
    return x


def consume(g, x):
    """A float scalar 0 computed from `x`, so that an input the model takes is read."""
    total = g.op("ReduceSum", [g.op("Cast", [x], to=F)], keepdims=0)
    return g.op("Mul", [total, g.const(np.float32(0))])


def designed_chain(length, vocab, low, end_id, size):
    """`length` ids in [low, vocab) without two equal neighbours, then `end_id` up to `size`:
    random weights give random scores, so the decoders are steered by their step count to a
    transcript-like number of tokens."""
    chain = np.full(size, end_id, dtype=np.int64)
    previous = -1
    for i in range(length):
        token = previous
        while token == previous:
            token = int(rng.integers(low, vocab))
        chain[i] = previous = token
    return chain


def steer(g, logits, chain, index, vocab):
    """Adds a score of 30 to chain[index] (index clipped to the chain) on every position."""
    index = g.op("Min", [g.op("Unsqueeze", [index, g.i64(0)]), g.const(np.int64(len(chain) - 1))])
    token = g.op("Gather", [g.const(chain), index])
    onehot = g.op("OneHot", [token, g.const(np.int64(vocab)), g.const(np.array([0, 30], np.float32))], axis=-1)
    return g.op("Add", [logits, onehot])


def dim(g, x, axis):
    """Dimension `axis` of x as an int64 scalar."""
    return g.op("Gather", [g.op("Shape", [x]), g.const(np.int64(axis))])


def save_graph(folder, name, g, inputs, outputs, metadata=None):
    os.makedirs(os.path.join(OUT, folder), exist_ok=True)
    model = helper.make_model(helper.make_graph(g.nodes, name, inputs, outputs, g.inits),
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    for key, text in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, text
    onnx.save(model, os.path.join(OUT, folder, name))


# SenseVoice: 560-wide stacked features with language and normalisation ids in; the four query
# frames (language, two event rows, normalisation) before the audio's, a 512-wide stack of
# SV_BLOCKS attention blocks and a CTC head over 25055 tokens. Blank wins all but every fourth
# frame, giving about two tokens a second as speech does.
SV_VOCAB, SV_BLOCKS = 25055, 50


def sense_voice():
    g = Graph("sv")
    queries = g.weight(16, 560)
    rows = [g.op("Gather", [queries, "language"]), g.op("Gather", [queries, g.i64(1, 2)]),
            g.op("Gather", [queries, "text_norm"])]
    prompt = g.op("Unsqueeze", [g.op("Concat", rows, axis=0), g.i64(0)])
    x = g.op("Add", [g.op("Concat", [prompt, "x"], axis=1), consume(g, "x_length")])
    h = encoder_stack(g, g.op("MatMul", [x, g.weight(560, 512)]), 512, 2048, SV_BLOCKS)
    scores = g.op("MatMul", [h, g.weight(512, SV_VOCAB)])
    frame = g.op("Range", [g.const(np.int64(0)), dim(g, scores, 1), g.const(np.int64(1))])
    speaking = g.op("Equal", [g.op("Mod", [frame, g.const(np.int64(4))]), g.const(np.int64(0))])
    silent = g.op("Cast", [g.op("Not", [speaking])], to=F)
    blank_bias = g.op("Mul", [g.op("Unsqueeze", [silent, g.i64(0, 2)]),
                              g.const(np.eye(1, SV_VOCAB, dtype=np.float32) * 20)])
    g.op("Add", [scores, blank_bias], out="logits")
    languages = {"lang_auto": 0, "lang_zh": 3, "lang_en": 4, "lang_yue": 7, "lang_ja": 11, "lang_ko": 12}
    metadata = {"vocab_size": str(SV_VOCAB), "blank_id": "0", "lfr_window_size": "7", "lfr_window_shift": "6",
                "normalize_samples": "0", "with_itn": "14", "without_itn": "15",
                "neg_mean": ",".join(["-8.0"] * 560), "inv_stddev": ",".join(["0.25"] * 560)}
    metadata.update({k: str(v) for k, v in languages.items()})
    save_graph("sense_voice", "model.int8.onnx", g,
               [value("x", F, [1, "T", 560]), value("x_length", I32, [1]), value("language", I32, [1]),
                value("text_norm", I32, [1])],
               [value("logits", F, [1, "T4", SV_VOCAB])], metadata)
    with open(os.path.join(OUT, "sense_voice", "tokens.txt"), "w") as f:
        for i in range(SV_VOCAB):
            f.write("%s %d\n" % ("<blank>" if i == 0 else "<|tag%d|>" % i if i < 25 else "\u2581w%d" % i, i))


class DecoderWeights:
    """One set of decoder-layer weights shared by the layers: self- and cross-attention
    queries and outputs, and the feed-forward pair."""

    def __init__(self, g, width, ffn):
        self.width = width
        self.q, self.o, self.cq, self.co = (g.weight(width, width) for _ in range(4))
        self.up, self.down = g.weight(width, ffn), g.weight(ffn, width)


def attend(g, query, keys, values, scale, bias=None):
    scores = g.op("Mul", [g.op("MatMul", [query, g.op("Transpose", [keys], perm=[0, 2, 1])]), scale])
    if bias:
        scores = g.op("Add", [scores, bias])
    return g.op("MatMul", [g.op("Softmax", [scores], axis=-1), values])


def feed_forward(g, x, w):
    n = layer_norm(g, x, w.width)
    return g.op("Add", [x, g.op("MatMul", [g.op("Relu", [g.op("MatMul", [n, w.up])]), w.down])])


# Canary: the preprocessor of the Parakeet models (128 bands, 10 ms), a stride-8 encoder of
# width 1024 with CA_BLOCKS attention blocks and a mask, and a decoder of CA_LAYERS layers of
# width 1024 over 5248 tokens whose state holds the hidden rows of the embeddings and of every
# layer ([CA_LAYERS + 1, 1, time, 1024]). Each layer attends to its state rows and to the
# encoder embeddings used as keys and values (the real decoder also projects them, so it
# spends longer inside ONNX Runtime). The state length steers the scores along a chain of
# CA_TOKENS ids before end-of-text.
CA_VOCAB, CA_BLOCKS, CA_LAYERS, CA_TOKENS = 5248, 8, 4, 120
CA_SPECIALS = ["<unk>", "<|nospeech|>", "<pad>", "<|endoftext|>", "<|startoftranscript|>", "<|pnc|>", "<|nopnc|>",
               "<|startofcontext|>", "<|itn|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>",
               "<|emo:undefined|>", "<|en|>", "<|de|>", "<|fr|>", "<|es|>"]


def canary():
    g = Graph("cp")
    features = g.op("Conv", [g.op("Unsqueeze", ["waveforms", g.i64(1)]), g.weight(128, 1, 400)], out="features",
                    strides=[160])
    g.op("Div", ["waveforms_lens", g.i64(160)], out="features_lens")
    save_graph("canary", "nemo128.onnx", g, [value("waveforms", F, [1, "n"]), value("waveforms_lens", I64, [1])],
               [value(features, F, [1, 128, "f"]), value("features_lens", I64, [1])])

    g = Graph("ce")
    x = g.op("Transpose", [g.op("Conv", ["audio_signal", g.weight(1024, 128, 8)], strides=[8])], perm=[0, 2, 1])
    g.op("Identity", [encoder_stack(g, x, 1024, 4096, CA_BLOCKS)], out="encoder_embeddings")
    frame = g.op("Range", [g.const(np.int64(0)), dim(g, "encoder_embeddings", 1), g.const(np.int64(1))])
    valid = g.op("Less", [frame, g.op("Div", ["length", g.i64(8)])])
    g.op("Unsqueeze", [g.op("Cast", [valid], to=I64), g.i64(0)], out="encoder_mask")
    save_graph("canary", "encoder-model.int8.onnx", g,
               [value("audio_signal", F, [1, 128, "f"]), value("length", I64, [1])],
               [value("encoder_embeddings", F, [1, "t", 1024]), value("encoder_mask", I64, [1, "t"])])

    g = Graph("cd")
    w = DecoderWeights(g, 1024, 4096)
    scale = g.const(np.float32(1 / 32))
    head = g.weight(1024, CA_VOCAB)
    mask = g.op("Unsqueeze", ["encoder_mask", g.i64(1)])
    mask_bias = g.op("Mul", [g.op("Sub", [g.const(np.float32(1)), g.op("Cast", [mask], to=F)]),
                             g.const(np.float32(-1e4))])
    x = g.op("Transpose", [g.op("Gather", [head, "input_ids"], axis=1)], perm=[1, 2, 0])
    rows = [x]
    for layer in range(CA_LAYERS):
        past = g.op("Gather", ["decoder_mems", g.const(np.int64(layer))])
        context = g.op("Concat", [past, x], axis=1)
        query = g.op("MatMul", [layer_norm(g, x, 1024), w.q])
        x = g.op("Add", [x, g.op("MatMul", [attend(g, query, context, context, scale), w.o])])
        query = g.op("MatMul", [layer_norm(g, x, 1024), w.cq])
        cross = attend(g, query, "encoder_embeddings", "encoder_embeddings", scale, mask_bias)
        x = feed_forward(g, g.op("Add", [x, g.op("MatMul", [cross, w.co])]), w)
        rows.append(x)
    stacked = g.op("Concat", [g.op("Unsqueeze", [r, g.i64(0)]) for r in rows], axis=0)
    g.op("Concat", ["decoder_mems", stacked], out="decoder_hidden_states", axis=2)
    scores = g.op("MatMul", [layer_norm(g, x, 1024), head])
    fed = g.op("Add", [dim(g, "decoder_mems", 2), dim(g, "input_ids", 1)])
    eos = CA_SPECIALS.index("<|endoftext|>")
    chain = designed_chain(CA_TOKENS, CA_VOCAB, len(CA_SPECIALS), eos, 1024)
    g.op("Identity", [steer(g, scores, chain, g.op("Sub", [fed, g.const(np.int64(9))]), CA_VOCAB)], out="logits")
    save_graph("canary", "decoder-model.int8.onnx", g,
               [value("input_ids", I64, [1, "n"]), value("encoder_embeddings", F, [1, "t", 1024]),
                value("encoder_mask", I64, [1, "t"]), value("decoder_mems", F, [CA_LAYERS + 1, 1, "m", 1024])],
               [value("logits", F, [1, "n", CA_VOCAB]),
                value("decoder_hidden_states", F, [CA_LAYERS + 1, 1, "m2", 1024])])
    with open(os.path.join(OUT, "canary", "vocab.txt"), "w") as f:
        for i in range(CA_VOCAB):
            f.write("%s %d\n" % (CA_SPECIALS[i] if i < len(CA_SPECIALS) else "\u2581w%d" % i, i))


def heads(g, x, count, width):
    """[1, s, count × width] → [1, count, s, width]."""
    return g.op("Transpose", [g.op("Reshape", [x, g.i64(1, -1, count, width)])], perm=[0, 2, 1, 3])


def merge_heads(g, x, width):
    return g.op("Reshape", [g.op("Transpose", [x], perm=[0, 2, 1, 3]), g.i64(1, -1, width)])


def attend_heads(g, query, keys, values, scale):
    scores = g.op("Mul", [g.op("MatMul", [query, g.op("Transpose", [keys], perm=[0, 1, 3, 2])]), scale])
    return g.op("MatMul", [g.op("Softmax", [scores], axis=-1), values])


def branch(g, name, outputs):
    return helper.make_graph(g.nodes, name, [], [value(o, F, None) for o in outputs], g.inits)


# Moonshine base (variant 7): an encoder over raw samples (convolutions of stride 64, 3 and 2
# to width 416, then eight attention blocks) and the merged decoder: eight layers of width 416
# with eight heads of 52, self-attention keys and values grown by one position a step (an If
# on use_cache_branch, as the real export does), cross-attention keys and values computed from
# the encoder output at the first step and passed through afterwards, and 32768 tokens. The
# self-cache length steers the scores along a chain of MS_TOKENS ids before end-of-text (id 2).
MS_VOCAB, MS_WIDTH, MS_LAYERS, MS_HEADS, MS_HEAD, MS_TOKENS = 32768, 416, 8, 8, 52, 120


def moonshine():
    g = Graph("me")
    x = g.op("Unsqueeze", [g.op("Add", ["input_values", consume(g, "attention_mask")]), g.i64(1)])
    x = g.op("Tanh", [g.op("Conv", [x, g.weight(MS_WIDTH, 1, 127)], strides=[64])])
    x = g.op("Relu", [g.op("Conv", [x, g.weight(2 * MS_WIDTH, MS_WIDTH, 7)], strides=[3])])
    x = g.op("Relu", [g.op("Conv", [x, g.weight(MS_WIDTH, 2 * MS_WIDTH, 3)], strides=[2])])
    x = g.op("Transpose", [x], perm=[0, 2, 1])
    g.op("Identity", [encoder_stack(g, x, MS_WIDTH, 4 * MS_WIDTH, MS_LAYERS)], out="last_hidden_state")
    save_graph("moonshine", "encoder_model.onnx", g,
               [value("input_values", F, [1, "n"]), value("attention_mask", I64, [1, "n"])],
               [value("last_hidden_state", F, [1, "t", MS_WIDTH])])

    g = Graph("md")
    w = DecoderWeights(g, MS_WIDTH, 4 * MS_WIDTH)
    kv, cross_kv = g.weight(MS_WIDTH, 2 * MS_WIDTH), g.weight(MS_WIDTH, 2 * MS_WIDTH)
    split = g.i64(MS_WIDTH, MS_WIDTH)
    head = g.weight(MS_WIDTH, MS_VOCAB)
    scale = g.const(np.float32(1 / np.sqrt(MS_HEAD)))
    cond = g.op("Squeeze", ["use_cache_branch", g.i64(0)])
    x = g.op("Reshape", [g.op("Gather", [head, "input_ids"], axis=1), g.i64(1, 1, MS_WIDTH)])
    cache_inputs, cache_outputs = [], []
    for i in range(MS_LAYERS):
        name = lambda part, kind: "%d.%s.%s" % (i, part, kind)
        for part in ("decoder", "encoder"):
            cache_inputs += ["past_key_values." + name(part, kind) for kind in ("key", "value")]
            cache_outputs += ["present." + name(part, kind) for kind in ("key", "value")]
        n = layer_norm(g, x, MS_WIDTH)
        query = heads(g, g.op("MatMul", [n, w.q]), MS_HEADS, MS_HEAD)
        new_k, new_v = (heads(g, t, MS_HEADS, MS_HEAD)
                        for t in g.ops("Split", [g.op("MatMul", [n, kv]), split], 2, axis=-1))
        grown, fresh = Graph("L%dg" % i), Graph("L%df" % i)
        grown_out = [grown.op("Concat", ["past_key_values." + name("decoder", k), t], axis=2)
                     for k, t in (("key", new_k), ("value", new_v))]
        fresh_out = [fresh.op("Identity", [t]) for t in (new_k, new_v)]
        self_k, self_v = "present." + name("decoder", "key"), "present." + name("decoder", "value")
        g.nodes.append(helper.make_node("If", [cond], [self_k, self_v],
                                        then_branch=branch(grown, "grow%d" % i, grown_out),
                                        else_branch=branch(fresh, "fresh%d" % i, fresh_out)))
        attended = attend_heads(g, query, self_k, self_v, scale)
        x = g.op("Add", [x, g.op("MatMul", [merge_heads(g, attended, MS_WIDTH), w.o])])
        kept, computed = Graph("L%dk" % i), Graph("L%dc" % i)
        kept_out = [kept.op("Identity", ["past_key_values." + name("encoder", k)]) for k in ("key", "value")]
        projected = computed.op("MatMul", ["encoder_hidden_states", cross_kv])
        computed_out = [heads(computed, t, MS_HEADS, MS_HEAD)
                        for t in computed.ops("Split", [projected, split], 2, axis=-1)]
        cross_k, cross_v = "present." + name("encoder", "key"), "present." + name("encoder", "value")
        g.nodes.append(helper.make_node("If", [cond], [cross_k, cross_v],
                                        then_branch=branch(kept, "keep%d" % i, kept_out),
                                        else_branch=branch(computed, "compute%d" % i, computed_out)))
        query = heads(g, g.op("MatMul", [layer_norm(g, x, MS_WIDTH), w.cq]), MS_HEADS, MS_HEAD)
        attended = attend_heads(g, query, cross_k, cross_v, scale)
        x = g.op("Add", [x, g.op("MatMul", [merge_heads(g, attended, MS_WIDTH), w.co])])
        x = feed_forward(g, x, w)
    scores = g.op("MatMul", [layer_norm(g, x, MS_WIDTH), head])
    step = g.op("Sub", [dim(g, "present.0.decoder.key", 2), g.const(np.int64(1))])
    chain = designed_chain(MS_TOKENS, MS_VOCAB, 3, 2, 512)
    g.op("Identity", [steer(g, scores, chain, step, MS_VOCAB)], out="logits")
    cache = lambda name: value(name, F, ["batch", MS_HEADS, name.split(".")[2] + "_length", MS_HEAD])
    save_graph("moonshine", "decoder_model_merged.onnx", g,
               [value("input_ids", I64, [1, 1]), value("encoder_hidden_states", F, [1, "t", MS_WIDTH]),
                value("use_cache_branch", BOOL, [1])] + [cache(n) for n in cache_inputs],
               [value("logits", F, [1, 1, MS_VOCAB])] + [cache(n) for n in cache_outputs])
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2}
    vocab.update({"\u2581w%d" % i: i for i in range(3, MS_VOCAB)})
    with open(os.path.join(OUT, "moonshine", "tokenizer.json"), "w") as f:
        json.dump({"model": {"vocab": vocab}, "added_tokens": [{"id": i, "special": True} for i in range(3)]}, f)


# Streaming Moonshine at the base model's geometry: a frontend of 80-sample frames through two
# stride-2 layers (four 416-wide feature frames per 80 ms chunk) that keeps its last rows as
# convolution state; an encoder of MSS_BLOCKS attention blocks; an adapter adding sinusoidal
# positions from pos_offset; cross keys and values for eight layers of eight heads of 52; and
# a decoder of eight layers whose self cache grows by one position a step. The cache length
# steers the scores along a chain of MSS_TOKENS ids before end-of-text.
MSS_CONFIG = {"max_seq_len": 448, "encoder_dim": 416, "decoder_dim": 416, "depth": 8, "nheads": 8, "head_dim": 52,
              "vocab_size": 32768, "bos_id": 1, "eos_id": 2, "frame_len": 80, "total_lookahead": 0,
              "d_model_frontend": 416, "c1": 832, "c2": 416}
MSS_BLOCKS, MSS_TOKENS = 6, 130


def moonshine_streaming():
    c = MSS_CONFIG
    width, depth, nheads, head_dim, vocab = c["decoder_dim"], c["depth"], c["nheads"], c["head_dim"], c["vocab_size"]
    folder = "moonshine_streaming"

    g = Graph("sf")
    frames = g.op("Div", [dim(g, "audio_chunk", 1), g.const(np.int64(320))])
    used = g.op("Mul", [frames, g.const(np.int64(320))])
    audio = g.op("Slice", ["audio_chunk", g.i64(0), g.op("Unsqueeze", [used, g.i64(0)]), g.i64(1)])
    state = g.op("Add", [consume(g, "conv1_buffer"), consume(g, "conv2_buffer")])
    h1 = g.op("Relu", [g.op("MatMul", [g.op("Reshape", [g.op("Add", [audio, state]), g.i64(1, -1, 80)]),
                                       g.weight(80, c["d_model_frontend"])])])
    h2 = g.op("Relu", [g.op("MatMul", [g.op("Reshape", [h1, g.i64(1, -1, 2 * c["d_model_frontend"])]),
                                       g.weight(2 * c["d_model_frontend"], c["c1"])])])
    g.op("MatMul", [g.op("Reshape", [h2, g.i64(1, -1, 2 * c["c1"])]), g.weight(2 * c["c1"], c["encoder_dim"])],
         out="features")
    for rows, out in ((h1, "conv1_buffer_out"), (h2, "conv2_buffer_out")):
        last = g.op("Slice", [rows, g.i64(-4), g.i64(2 ** 62), g.i64(1)])
        g.op("Transpose", [last], out=out, perm=[0, 2, 1])
    joined = g.op("Concat", ["sample_buffer", "audio_chunk"], axis=1)
    g.op("Slice", [joined, g.i64(-79), g.i64(2 ** 62), g.i64(1)], out="sample_buffer_out")
    g.op("Mod", [g.op("Add", ["sample_len", dim(g, "audio_chunk", 1)]), g.i64(80)], out="sample_len_out")
    g.op("Add", ["frame_count", frames], out="frame_count_out")
    save_graph(folder, "frontend.onnx", g,
               [value("audio_chunk", F, [1, "c"]), value("sample_buffer", F, [1, 79]), value("sample_len", I64, [1]),
                value("conv1_buffer", F, [1, c["d_model_frontend"], 4]), value("conv2_buffer", F, [1, c["c1"], 4]),
                value("frame_count", I64, [1])],
               [value("features", F, [1, "n", c["encoder_dim"]]), value("sample_buffer_out", F, [1, 79]),
                value("sample_len_out", I64, [1]), value("conv1_buffer_out", F, [1, c["d_model_frontend"], "k1"]),
                value("conv2_buffer_out", F, [1, c["c1"], "k2"]), value("frame_count_out", I64, [1])])

    g = Graph("sn")
    g.op("Identity", [encoder_stack(g, "features", c["encoder_dim"], 4 * c["encoder_dim"], MSS_BLOCKS)],
         out="encoded")
    save_graph(folder, "encoder.onnx", g, [value("features", F, [1, "w", c["encoder_dim"]])],
               [value("encoded", F, [1, "w", c["encoder_dim"]])])

    g = Graph("sa")
    end = g.op("Add", [g.op("Squeeze", ["pos_offset", g.i64(0)]), dim(g, "encoded", 1)])
    position = g.op("Cast", [g.op("Range", [g.op("Squeeze", ["pos_offset", g.i64(0)]), end, g.const(np.int64(1))])],
                    to=F)
    rates = np.exp(-np.log(10000.0) * np.arange(width) / width).astype(np.float32)[None]
    angles = g.op("MatMul", [g.op("Unsqueeze", [position, g.i64(1)]), g.const(rates)])
    projected = g.op("MatMul", ["encoded", g.weight(c["encoder_dim"], width)])
    g.op("Add", [projected, g.op("Sin", [angles])], out="memory")
    save_graph(folder, "adapter.onnx", g,
               [value("encoded", F, [1, "m", c["encoder_dim"]]), value("pos_offset", I64, [1])],
               [value("memory", F, [1, "m", width])])

    per_layer = nheads * head_dim
    g = Graph("sx")
    k, v = g.ops("Split", [g.op("MatMul", ["memory", g.weight(width, 2 * depth * per_layer)]),
                           g.i64(depth * per_layer, depth * per_layer)], 2, axis=-1)
    for t, out in ((k, "k_cross"), (v, "v_cross")):
        g.op("Transpose", [g.op("Reshape", [t, g.i64(1, -1, depth, nheads, head_dim)])], out=out,
             perm=[2, 0, 3, 1, 4])
    save_graph(folder, "cross_kv.onnx", g, [value("memory", F, [1, "M", width])],
               [value(n, F, [depth, 1, nheads, "M", head_dim]) for n in ("k_cross", "v_cross")])

    g = Graph("sd")
    w = DecoderWeights(g, width, 4 * width)
    kv, split = g.weight(width, 2 * per_layer), g.i64(per_layer, per_layer)
    head = g.weight(width, vocab)
    scale = g.const(np.float32(1 / np.sqrt(head_dim)))
    x = g.op("Reshape", [g.op("Gather", [head, "token"], axis=1), g.i64(1, 1, width)])
    grown = {"k": [], "v": []}
    for layer in range(depth):
        at = g.const(np.int64(layer))
        n = layer_norm(g, x, width)
        query = heads(g, g.op("MatMul", [n, w.q]), nheads, head_dim)
        new = g.ops("Split", [g.op("MatMul", [n, kv]), split], 2, axis=-1)
        for kind, t in zip("kv", new):
            past = g.op("Gather", [kind + "_self", at])
            grown[kind].append(g.op("Concat", [past, heads(g, t, nheads, head_dim)], axis=2))
        attended = attend_heads(g, query, grown["k"][-1], grown["v"][-1], scale)
        x = g.op("Add", [x, g.op("MatMul", [merge_heads(g, attended, width), w.o])])
        query = heads(g, g.op("MatMul", [layer_norm(g, x, width), w.cq]), nheads, head_dim)
        cross_k, cross_v = (g.op("Gather", [name, at]) for name in ("out_k_cross", "out_v_cross"))
        attended = attend_heads(g, query, cross_k, cross_v, scale)
        x = feed_forward(g, g.op("Add", [x, g.op("MatMul", [merge_heads(g, attended, width), w.co])]), w)
    for kind in "kv":
        g.op("Concat", [g.op("Unsqueeze", [t, g.i64(0)]) for t in grown[kind]], out="out_%s_self" % kind, axis=0)
    scores = g.op("MatMul", [layer_norm(g, x, width), head])
    chain = designed_chain(MSS_TOKENS, vocab, 3, c["eos_id"], 512)
    g.op("Identity", [steer(g, scores, chain, dim(g, "k_self", 3), vocab)], out="logits")
    cache = lambda name, length: value(name, F, [depth, 1, nheads, length, head_dim])
    save_graph(folder, "decoder_kv.onnx", g,
               [value("token", I64, [1, 1]), cache("k_self", "s"), cache("v_self", "s"), cache("out_k_cross", "r"),
                cache("out_v_cross", "r")],
               [value("logits", F, [1, 1, vocab]), cache("out_k_self", "s1"), cache("out_v_self", "s1")])
    with open(os.path.join(OUT, folder, "streaming_config.json"), "w") as f:
        json.dump(c, f)
    pieces = [b"<unk>", b"<s>", b"</s>"] + [("\u2581w%d" % i).encode() for i in range(3, vocab)]
    with open(os.path.join(OUT, folder, "tokenizer.bin"), "wb") as f:
        f.write(b"".join(bytes([len(p)]) + p for p in pieces))


gigaam()
parakeet()
cohere()
sense_voice()
canary()
moonshine()
moonshine_streaming()
