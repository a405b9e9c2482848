	«pub» struct A<T: «Clone» = «u8»> { «pub(crate)» x: «Vec<u8>», «» y: Option<«T»> }
