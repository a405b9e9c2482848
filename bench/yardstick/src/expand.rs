// The two expansions over proc-macro2 streams; src/lib.rs and tests/same_tokens.rs call them.

use proc_macro2::{Literal, TokenStream};
use quote::{format_ident, quote};
use syn::ext::IdentExt;
use syn::{Attribute, Data, DeriveInput, Fields, LitStr};

/// The database-side names of an enum's variants, or of a composite's fields with their types.
enum Shape {
    Enum {
        variants: Vec<(syn::Ident, String)>,
    },
    Composite {
        fields: Vec<(syn::Ident, String, syn::Type)>,
    },
}

struct Item {
    ident: syn::Ident,
    name: String,
    shape: Shape,
}

fn name_of(attrs: &[Attribute], ident: &syn::Ident) -> syn::Result<String> {
    let mut name = None;
    for attr in attrs.iter().filter(|a| a.path().is_ident("tarvel")) {
        attr.parse_nested_meta(|meta| {
            if meta.path.is_ident("name") {
                name = Some(meta.value()?.parse::<LitStr>()?.value());
                Ok(())
            } else {
                Err(meta.error("unknown override"))
            }
        })?;
    }
    Ok(name.unwrap_or_else(|| ident.unraw().to_string()))
}

fn parse(input: TokenStream) -> syn::Result<Item> {
    let input: DeriveInput = syn::parse2(input)?;
    let name = name_of(&input.attrs, &input.ident)?;
    let shape = match &input.data {
        Data::Enum(data) => Shape::Enum {
            variants: data
                .variants
                .iter()
                .map(|v| Ok((v.ident.clone(), name_of(&v.attrs, &v.ident)?)))
                .collect::<syn::Result<_>>()?,
        },
        Data::Struct(data) => match &data.fields {
            Fields::Named(fields) => Shape::Composite {
                fields: fields
                    .named
                    .iter()
                    .map(|f| {
                        let ident = f.ident.clone().expect("named fields have names");
                        Ok((ident.clone(), name_of(&f.attrs, &ident)?, f.ty.clone()))
                    })
                    .collect::<syn::Result<_>>()?,
            },
            _ => {
                return Err(syn::Error::new_spanned(
                    &input.ident,
                    "the yardstick derives composites only",
                ))
            }
        },
        Data::Union(_) => {
            return Err(syn::Error::new_spanned(
                &input.ident,
                "unions are not supported",
            ))
        }
    };
    if !input.generics.params.is_empty() {
        return Err(syn::Error::new_spanned(
            &input.generics,
            "the yardstick derives no generics",
        ));
    }
    Ok(Item {
        ident: input.ident,
        name,
        shape,
    })
}

fn accepts(item: &Item, trait_: &syn::Ident) -> TokenStream {
    let name = &item.name;
    let check = match &item.shape {
        Shape::Enum { variants } => {
            let len = Literal::usize_suffixed(variants.len());
            let labels = variants.iter().map(|v| &v.1);
            quote! {
                ::tarvel_types::Kind::Enum(ref variants) => {
                    if variants.len() != #len {
                        return false;
                    }
                    variants.iter().all(|v| {
                        match & * * v {
                            #( #labels => true, )*
                            _ => false,
                        }
                    })
                }
            }
        }
        Shape::Composite { fields } => {
            let len = Literal::usize_suffixed(fields.len());
            let names = fields.iter().map(|f| &f.1);
            let types = fields.iter().map(|f| &f.2);
            quote! {
                ::tarvel_types::Kind::Composite(ref fields) => {
                    if fields.len() != #len {
                        return false;
                    }
                    fields.iter().all(|f| {
                        match f.name() {
                            #( #names => { <#types as ::tarvel_types::#trait_>::accepts(f.type_()) } )*
                            _ => false,
                        }
                    })
                }
            }
        }
    };
    quote! {
        fn accepts(type_: &tarvel_types::Type) -> bool {
            if type_.name() != #name {
                return false;
            }
            match *type_.kind() {
                #check
                _ => false,
            }
        }
    }
}

/// The `ToSql` implementation, or the compile error.
pub fn tosql(input: TokenStream) -> TokenStream {
    let item = match parse(input) {
        Ok(item) => item,
        Err(e) => return e.to_compile_error(),
    };
    let ident = &item.ident;
    let body = match &item.shape {
        Shape::Enum { variants } => {
            let idents = variants.iter().map(|v| &v.0);
            let labels = variants.iter().map(|v| &v.1);
            quote! {
                let s = match *self {
                    #( #ident::#idents => #labels, )*
                };
                buf.extend_from_slice(s.as_bytes());
                std::result::Result::Ok(tarvel_types::IsNull::No)
            }
        }
        Shape::Composite { fields } => {
            let idents = fields.iter().map(|f| &f.0);
            let names = fields.iter().map(|f| &f.1);
            quote! {
                let fields = match *_type.kind() {
                    tarvel_types::Kind::Composite(ref fields) => fields,
                    _ => unreachable!(),
                };
                buf.extend_from_slice(&(fields.len() as i32).to_be_bytes());
                for field in fields {
                    buf.extend_from_slice(&field.type_().oid().to_be_bytes());
                    let base = buf.len();
                    buf.extend_from_slice(&[0; 4]);
                    let r = match field.name() {
                        #( #names => tarvel_types::ToSql::to_sql(&self.#idents, field.type_(), buf), )*
                        _ => unreachable!(),
                    };
                    let count = match r? {
                        tarvel_types::IsNull::Yes => -1,
                        tarvel_types::IsNull::No => {
                            let len = buf.len() - base - 4;
                            if len > i32::max_value() as usize {
                                return std::result::Result::Err(std::convert::Into::into("value too large to transmit"));
                            }
                            len as i32
                        }
                    };
                    buf[base..base + 4].copy_from_slice(&count.to_be_bytes());
                }
                std::result::Result::Ok(tarvel_types::IsNull::No)
            }
        }
    };
    let accepts = accepts(&item, &format_ident!("ToSql"));
    quote! {
        impl tarvel_types::ToSql for #ident {
            fn to_sql(&self, _type: &tarvel_types::Type, buf: &mut tarvel_types::private::BytesMut) -> std::result::Result<tarvel_types::IsNull, std::boxed::Box<std::error::Error + std::marker::Sync + std::marker::Send>> {
                #body
            }
            #accepts
            tarvel_types::to_sql_checked!();
        }
    }
}

/// The `FromSql` implementation, or the compile error.
pub fn fromsql(input: TokenStream) -> TokenStream {
    let item = match parse(input) {
        Ok(item) => item,
        Err(e) => return e.to_compile_error(),
    };
    let ident = &item.ident;
    let body = match &item.shape {
        Shape::Enum { variants } => {
            let idents = variants.iter().map(|v| &v.0);
            let labels = variants.iter().map(|v| &v.1);
            quote! {
                match std::str::from_utf8(buf)? {
                    #( #labels => std::result::Result::Ok(#ident::#idents), )*
                    s => {
                        std::result::Result::Err(std::convert::Into::into(format!("invalid variant `{}`", s)))
                    }
                }
            }
        }
        Shape::Composite { fields } => {
            let idents: Vec<_> = fields.iter().map(|f| &f.0).collect();
            let temps: Vec<_> = fields.iter().map(|f| format_ident!("__{}", f.0)).collect();
            let names = fields.iter().map(|f| &f.1);
            quote! {
                let fields = match *_type.kind() {
                    tarvel_types::Kind::Composite(ref fields) => fields,
                    _ => unreachable!(),
                };
                let mut buf = buf;
                let num_fields = tarvel_types::private::read_be_i32(&mut buf)?;
                if num_fields as usize != fields.len() {
                    return std::result::Result::Err(std::convert::Into::into(format!("invalid field count: {} vs {}", num_fields, fields.len())));
                }
                #( let mut #temps = std::option::Option::None; )*
                for field in fields {
                    let oid = tarvel_types::private::read_be_i32(&mut buf)? as u32;
                    if oid != field.type_().oid() {
                        return std::result::Result::Err(std::convert::Into::into("unexpected OID"));
                    }
                    match field.name() {
                        #( #names => {
                            #temps = std::option::Option::Some(tarvel_types::private::read_value(field.type_(), &mut buf)?);
                        } )*
                        _ => unreachable!(),
                    }
                }
                std::result::Result::Ok(#ident {
                    #( #idents: #temps.unwrap(), )*
                })
            }
        }
    };
    let accepts = accepts(&item, &format_ident!("FromSql"));
    quote! {
        impl<'a> tarvel_types::FromSql<'a> for #ident {
            fn from_sql(_type: &tarvel_types::Type, buf: &'a [u8]) -> std::result::Result<#ident, std::boxed::Box<dyn std::error::Error + std::marker::Sync + std::marker::Send>> {
                #body
            }
            #accepts
        }
    }
}
